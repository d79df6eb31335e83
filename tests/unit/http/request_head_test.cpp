/*
 * Checks http::ParseRequestHead, which takes a buffer and a size limit and returns the parsed
 * header, the decoded path and the count of bytes used, or an error. Incomplete and oversized
 * heads have error codes of their own, which must stay distinct from those for malformed input.
 */
#include "http/request_head.h"

#include <gtest/gtest.h>

#include <string>

namespace {

namespace bhttp = boost::beast::http;

TEST(ParseRequestHead, TakesTheHeadAndLeavesTheBody) {
  std::string head =
      "POST /api/sites/a%20b/files%2Fx?path=%2F&x=1 HTTP/1.1\r\n"
      "Host: x\r\nExpect: 100-Continue\r\nContent-Length: 4\r\n\r\n";
  auto h = http::ParseRequestHead(head + "body", 64 * 1024);
  ASSERT_TRUE(h) << h.error().message();
  // The count ends right after the blank line, so whatever follows it in the buffer, here "body",
  // starts at this offset.
  EXPECT_EQ(h->used, head.size());
  EXPECT_EQ(h->header.method(), bhttp::verb::post);
  EXPECT_EQ(h->path, "/api/sites/a b/files/x");  // decoded, without the query
  EXPECT_TRUE(h->expectContinue);
  EXPECT_EQ(h->header[bhttp::field::host], "x");

  auto plain = http::ParseRequestHead("GET / HTTP/1.0\r\n\r\n", 64 * 1024);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->expectContinue);
  // Beast stores the version as major times ten plus minor, so HTTP/1.0 is 10.
  EXPECT_EQ(plain->header.version(), 10u);
}

TEST(ParseRequestHead, IncompleteOversizedAndMalformedHeads) {
  struct Case {
    const char* name;
    std::string bytes;
    boost::system::error_code want;  // empty: any error but the two others
  } cases[] = {
      {"empty", "", bhttp::error::need_more},
      {"no blank line yet", "GET / HTTP/1.1\r\nHost: x\r\n", bhttp::error::need_more},
      {"over the limit", "GET / HTTP/1.1\r\nX-Pad: " + std::string(300, 'p') + "\r\n\r\n",
       bhttp::error::header_limit},
      {"bad version", "GET / HTTP/9\r\n\r\n", {}},
      {"space in a field name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", {}},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    // The limit of 256 is passed by the row with 300 bytes of padding; the other heads are far
    // shorter.
    auto h = http::ParseRequestHead(c.bytes, 256);
    ASSERT_FALSE(h) << c.name;
    if (c.want) {
      EXPECT_EQ(h.error(), c.want) << c.name;
    } else {
      // A malformed head reported as need_more would leave a reader waiting for bytes that cannot
      // repair it.
      EXPECT_NE(h.error(), bhttp::error::need_more) << c.name;
      EXPECT_NE(h.error(), bhttp::error::header_limit) << c.name;
    }
  }
}

}  // namespace
