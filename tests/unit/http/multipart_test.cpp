/*
 * Runs multipart bodies through MultipartParser and checks the parts that come out, the id of the
 * failure when a body is broken, and how a part's disposition is read. The parse helper cuts a
 * body into pieces of a chosen size, feeds them and finishes; Recorder is the sink that folds the
 * callbacks for a part into one string, and Outcome carries the result back. Small pieces matter
 * because they split boundaries and header lines across calls, which must not change the result.
 * MultipartBoundary is checked separately on content types.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every part as "name|filename|content", with a leading "!" when its
// disposition cannot be read; stops after `stopAfter` parts when set.
struct Recorder final : http::MultipartSink {
  std::vector<std::string> parts;
  std::string current;
  int stopAfter = -1;

  bool OnPartBegin(const http::MultipartPart& p) override {
    current = (p.dispositionMalformed ? "!" : "") + p.formName + "|" + (p.fileName ? *p.fileName : "<none>") + "|";
    return true;
  }
  bool OnPartData(std::string_view d) override {
    // The content of one part may arrive over several calls, so it is added to what is there.
    current.append(d);
    return true;
  }
  bool OnPartEnd() override {
    parts.push_back(current);
    // The part is stored before the count is compared, so stopAfter = 1 returns false as the first
    // part ends; a negative value never stops.
    return stopAfter < 0 || static_cast<int>(parts.size()) < stopAfter;
  }
};

// `parts` holds the parts that ended before a failure as well. `id` is a view that outlives the
// error object it is taken from, so it relies on the ids being static text.
struct Outcome {
  bool ok = false;
  std::vector<std::string> parts;
  std::string_view id;  // of the failure
};

// Feeds the body in pieces of `piece` bytes, then finishes.
Outcome parse(const std::string& body, size_t piece, int stopAfter = -1) {
  Recorder rec;
  rec.stopAfter = stopAfter;
  http::MultipartParser p("XyZ", rec);
  for (size_t i = 0; i < body.size(); i += piece) {
    // A failed Feed ends the run without Finish, so the id reported is that of the first failure.
    if (auto st = p.Feed(std::string_view(body).substr(i, piece)); !st) return {false, rec.parts, st.error().id};
  }
  // Only the end of input shows that a body was cut short. An empty body skips the loop and is
  // judged here alone.
  auto st = p.Finish();
  return {st.has_value(), rec.parts, st ? std::string_view{} : st.error().id};
}

// Holds the awkward but valid cases: a preamble and an epilogue, blanks after a boundary, header
// names in mixed case, an unquoted name, escaped quotes in the file name, and content lines that
// only resemble the boundary. The line break just before a delimiter belongs to the delimiter, so
// the second part's content keeps its other two.
const std::string kTwoParts =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n"
    "--XyZ  \r\n"
    "content-type: application/octet-stream\r\n"
    "CONTENT-DISPOSITION: form-data; name=file; filename=\"dir/a \\\"b\\\".txt\"\r\n"
    "\r\n"
    "line1\r\n--XyZX not a boundary\r\n--Xy\r\n\r\n"
    "\r\n"
    "--XyZ--\r\n"
    "epilogue";

TEST(MultipartParser, PartsComeOutWhateverThePieceSize) {
  for (size_t piece : {size_t{1}, size_t{2}, size_t{5}, size_t{13}, kTwoParts.size()}) {
    auto out = parse(kTwoParts, piece);
    EXPECT_TRUE(out.ok) << piece;
    ASSERT_EQ(out.parts.size(), 2u) << piece;
    EXPECT_EQ(out.parts[0], "note|<none>|hello") << piece;
    EXPECT_EQ(out.parts[1], "file|dir/a \"b\".txt|line1\r\n--XyZX not a boundary\r\n--Xy\r\n\r\n") << piece;
  }
}

// A part counts as ended only once its delimiter line is complete: a body that stops right after
// "--XyZ" gives 0 parts, whereas one more line break gives 1 and moves the failure to the next
// part's headers.
TEST(MultipartParser, MalformedAndTruncatedBodiesFail) {
  struct Case {
    const char* name;
    std::string body;
    size_t partsBeforeFailure;
    std::string_view id;  // where it broke
  } cases[] = {
      {"empty", "", 0, http::kErrMultipartNoBoundary},
      {"no boundary at all", "just text", 0, http::kErrMultipartNoBoundary},
      {"truncated in the headers", "--XyZ\r\nContent-Disposition: form-data; name=\"f", 0,
       http::kErrMultipartHeaderEnd},
      {"truncated in the content", "--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nabc", 0,
       http::kErrMultipartPartEnd},
      {"truncated at a delimiter", "--XyZ\r\n\r\nabc\r\n--XyZ", 0, http::kErrMultipartBoundaryLine},
      {"no closing boundary", "--XyZ\r\n\r\nabc\r\n--XyZ\r\n", 1, http::kErrMultipartHeaderEnd},
      {"header line without colon", "--XyZ\r\nbroken header\r\n\r\nabc\r\n--XyZ--", 0,
       http::kErrMultipartPartHeader},
      {"junk after the boundary", "--XyZ junk\r\n\r\n\r\n--XyZ--", 0, http::kErrMultipartBoundaryLine},
      {"header block too large",
       "--XyZ\r\nX-Pad: " + std::string(http::kMaxPartHeaderBytes + 10, 'p') + "\r\n\r\nabc\r\n--XyZ--", 0,
       http::kErrMultipartPartHeader},
  };
  for (const auto& c : cases) {
    // Byte by byte and in large pieces, the same fault must be reported with the same id.
    for (size_t piece : {size_t{1}, size_t{4096}}) {
      auto out = parse(c.body, piece);
      EXPECT_FALSE(out.ok) << c.name << " / " << piece;
      EXPECT_EQ(out.parts.size(), c.partsBeforeFailure) << c.name << " / " << piece;
      EXPECT_EQ(out.id, c.id) << c.name << " / " << piece;
    }
  }
}

TEST(MultipartParser, ABoundaryCountsOnlyAtTheStartOfALine) {
  // "ab--XyZ" is a line of the preamble, however the body is cut (a reader
  // once took it for the first boundary when it arrived in small pieces).
  const std::string body =
      "ab--XyZ\r\nContent-Disposition: form-data; name=f\r\n\r\nv\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=g\r\n\r\nw\r\n--XyZ--";
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, body.size()}) {
    auto out = parse(body, piece);
    EXPECT_TRUE(out.ok) << piece;
    EXPECT_EQ(out.parts, std::vector<std::string>{"g|<none>|w"}) << piece;
  }
}

TEST(MultipartParser, TheSinkCanStopTheReader) {
  // After the first part nothing is read: the rest may even be malformed.
  std::string body = kTwoParts.substr(0, kTwoParts.find("hello") + 5) + "\r\n--XyZ\r\nbroken";
  auto out = parse(body, 3, 1);
  EXPECT_TRUE(out.ok);
  ASSERT_EQ(out.parts.size(), 1u);
}

TEST(MultipartParser, DispositionDecidesNameAndFileName) {
  struct Case {
    const char* disposition;
    const char* want;  // name|filename
  } cases[] = {
      {"form-data; name=\"file\"; filename=\"x.txt\"", "file|x.txt"},
      {"form-data; name=file; filename=", "file|"},
      {"form-data; name=\"file\"", "file|<none>"},
      {"attachment; name=\"file\"; filename=\"x\"", "|x"},  // not form-data: no form name
      {"form-data; name=\"a;b\"; filename=\"c;d\"", "a;b|c;d"},
      {"form-data; NAME=\"file\"", "file|<none>"},
      {"form-data; name=\"unterminated", "!|<none>"},
      {"form-data; name=\"a\"; filename=\"x", "!a|<none>"},  // read up to where it breaks
      {"form-data; name=\"a\" junk", "!|<none>"},
      {"form-data; name; filename=x", "|x"},                       // a bare name is passed over
  };
  for (const auto& c : cases) {
    std::string body = std::string("--XyZ\r\nContent-Disposition: ") + c.disposition + "\r\n\r\nv\r\n--XyZ--";
    auto out = parse(body, 1);
    ASSERT_TRUE(out.ok) << c.disposition;
    ASSERT_EQ(out.parts.size(), 1u) << c.disposition;
    EXPECT_EQ(out.parts[0], std::string(c.want) + "|v") << c.disposition;
  }
}

TEST(MultipartBoundary, OnlyFormDataWithABoundary) {
  EXPECT_EQ(http::MultipartBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(http::MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\""), "a b:c");
  for (const char* ct : {"", "application/json", "multipart/mixed; boundary=abc", "multipart/form-data",
                         "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\""})
    EXPECT_FALSE(http::MultipartBoundary(ct)) << ct;
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is the first length refused.
  EXPECT_FALSE(http::MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

}  // namespace
