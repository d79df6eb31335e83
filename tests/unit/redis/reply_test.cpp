/*
 * Feeds raw protocol bytes to a reader and checks the replies it yields. Feed stores bytes, and
 * Next then gives an error, an empty result when more bytes are needed, or one whole reply.
 * Buffered tells whether unread bytes remain.
 */
#include "redis/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "redis/errors.h"

namespace redis::detail {
namespace {

using T = Reply::Type;
using namespace std::string_literals;

// Replies of every type, nesting included, arrive split at every byte
// boundary; each must come out whole and only once complete.
TEST(ReplyReader, DecodesEveryTypeFedByteByByte) {
  // The 7-byte string holds a NUL, a line end and a dollar sign, so it can be read only by its
  // length, not by looking for the next line end.
  const std::string wire =
      "+OK\r\n-ERR bad thing\r\n:-42\r\n$7\r\na\0b\r\n$c\r\n$-1\r\n"
      "*4\r\n$1\r\nx\r\n$-1\r\n*2\r\n:1\r\n*0\r\n*-1\r\n"s;
  ReplyReader r;
  std::vector<Reply> got;
  for (char c : wire) {
    ASSERT_TRUE(r.Feed(std::string_view(&c, 1)));
    // Drains the reader after each byte until it has no whole reply left.
    for (;;) {
      auto next = r.Next();
      ASSERT_TRUE(next) << next.error().text;
      if (!next->has_value()) break;
      got.push_back(std::move(**next));
    }
  }
  EXPECT_FALSE(r.Buffered());
  // Elements of an array are not counted on their own, so the nested values give one reply.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].type, T::kStatus);
  EXPECT_EQ(got[0].str, "OK");
  EXPECT_TRUE(got[1].IsError());
  EXPECT_EQ(got[1].str, "ERR bad thing");
  EXPECT_EQ(got[2].type, T::kInteger);
  EXPECT_EQ(got[2].integer, -42);
  EXPECT_EQ(got[3].type, T::kString);
  EXPECT_EQ(got[3].str, "a\0b\r\n$c"s);
  EXPECT_TRUE(got[4].IsNil());

  const Reply& arr = got[5];
  ASSERT_EQ(arr.type, T::kArray);
  ASSERT_EQ(arr.elements.size(), 4u);
  EXPECT_EQ(arr.elements[0].str, "x");
  EXPECT_TRUE(arr.elements[1].IsNil());
  ASSERT_EQ(arr.elements[2].type, T::kArray);
  ASSERT_EQ(arr.elements[2].elements.size(), 2u);
  EXPECT_EQ(arr.elements[2].elements[0].integer, 1);
  EXPECT_EQ(arr.elements[2].elements[1].type, T::kArray);
  // A length of 0 is an empty array, while -1 is nil.
  EXPECT_TRUE(arr.elements[2].elements[1].elements.empty());
  EXPECT_TRUE(arr.elements[3].IsNil());  // a nil array
}

TEST(ReplyReader, ReportsPartialReplyAsBuffered) {
  ReplyReader r;
  ASSERT_TRUE(r.Feed("*2\r\n:1\r\n"));
  auto next = r.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
  EXPECT_TRUE(r.Buffered());
  // Completes the array of two and brings one reply more, which must not be taken in as a third
  // element.
  ASSERT_TRUE(r.Feed(":2\r\n:3\r\n"));
  next = r.Next();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->elements.size(), 2u);
  EXPECT_TRUE(r.Buffered());  // ":3" is a reply nobody asked for yet
}

TEST(ReplyReader, GarbledStreamIsATransportFailure) {
  ReplyReader r;
  ASSERT_TRUE(r.Feed("!not resp\r\n"));
  auto next = r.Next();
  ASSERT_FALSE(next);
  EXPECT_TRUE(core::Is(next.error(), kErrTransport));
  EXPECT_NE(next.error().text.find("protocol error"), std::string::npos) << next.error().text;
}

}  // namespace
}  // namespace redis::detail
