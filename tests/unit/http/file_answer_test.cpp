/*
 * Checks how a file request is answered: the outcome and byte ranges chosen from the request
 * headers, the reading and writing of HTTP dates, the attachment header and the content type.
 * PlanFileAnswer needs just the conditions, an optional modification time and a size, so its table
 * runs without a file or a connection. Most rows use a file of 100 bytes last changed at kMod.
 */
#include "http/file_answer.h"

#include <gtest/gtest.h>

#include "http/mime.h"

// The cases name only the headers they send; the others stay empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using http::ByteRange;
using http::FileOutcome;
using V = http::bhttp::verb;

constexpr int64_t kMod = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
constexpr const char* kModText = "Tue, 14 Nov 2023 22:13:20 GMT";
// One second to either side of kMod is the smallest step an HTTP date can express, so these two
// texts test the comparisons right at their edge.
constexpr const char* kEarlier = "Tue, 14 Nov 2023 22:13:19 GMT";
constexpr const char* kLater = "Tue, 14 Nov 2023 22:13:21 GMT";

}  // namespace

// The rows also fix which header wins. If-Match is decided before If-Unmodified-Since, so "*" lets
// an otherwise failing date pass. If-None-Match replaces If-Modified-Since, and a range is looked
// at only once the conditions have let the request through.
TEST(FileAnswer, RangesAndConditionsDecideTheAnswer) {
  struct Case {
    const char* name;
    // No entity tag is passed to the planner, so a tag in a header matches nothing: If-Match then
    // fails with 412, while If-None-Match and If-Range lead to the full file.
    http::FileConditions req;
    // Without a value the modification time is unknown. A date condition cannot be judged then,
    // and both such rows expect the full file.
    std::optional<int64_t> mod;
    FileOutcome outcome;
    // Each range is a start and a length, whereas the header names first and last byte, both
    // included: "bytes=0-9" becomes {0, 10}. Outcomes other than kPartial carry no ranges.
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"plain", {}, kMod, FileOutcome::kFull, {}},
      {"one range", {.range = "bytes=0-9"}, kMod, FileOutcome::kPartial, {{0, 10}}},
      {"end past size is cut", {.range = "bytes=95-200"}, kMod, FileOutcome::kPartial, {{95, 5}}},
      {"open end", {.range = "bytes=90-"}, kMod, FileOutcome::kPartial, {{90, 10}}},
      {"suffix", {.range = "bytes=-30"}, kMod, FileOutcome::kPartial, {{70, 30}}},
      {"suffix longer than file", {.range = "bytes=-300"}, kMod, FileOutcome::kPartial, {{0, 100}}},
      {"two ranges", {.range = "bytes=0-0, 98-"}, kMod, FileOutcome::kPartial, {{0, 1}, {98, 2}}},
      {"ranges summing past size", {.range = "bytes=0-79,20-99"}, kMod, FileOutcome::kFull, {}},
      {"start past end", {.range = "bytes=100-"}, kMod, FileOutcome::kNoOverlap, {}},
      {"suffix of zero", {.range = "bytes=-0"}, kMod, FileOutcome::kNoOverlap, {}},
      {"overlapping one of two kept", {.range = "bytes=200-300,5-6"}, kMod, FileOutcome::kPartial, {{5, 2}}},
      {"other unit", {.range = "items=0-1"}, kMod, FileOutcome::kInvalidRange, {}},
      {"end before start", {.range = "bytes=9-3"}, kMod, FileOutcome::kInvalidRange, {}},
      {"no dash", {.range = "bytes=7"}, kMod, FileOutcome::kInvalidRange, {}},
      {"negative start", {.range = "bytes=--5"}, kMod, FileOutcome::kInvalidRange, {}},
      {"not a number", {.range = "bytes=a-b"}, kMod, FileOutcome::kInvalidRange, {}},

      {"not modified since", {.ifModifiedSince = kModText}, kMod, FileOutcome::kNotModified, {}},
      {"modified since", {.ifModifiedSince = kEarlier}, kMod, FileOutcome::kFull, {}},
      {"unreadable date ignored", {.ifModifiedSince = "yesterday"}, kMod, FileOutcome::kFull, {}},
      {"no time known", {.ifModifiedSince = kLater}, std::nullopt, FileOutcome::kFull, {}},
      {"not modified applies to HEAD", {.method = V::head, .ifModifiedSince = kLater}, kMod,
       FileOutcome::kNotModified, {}},
      {"modified-since ignored off GET", {.method = V::post, .ifModifiedSince = kLater}, kMod,
       FileOutcome::kFull, {}},
      {"unmodified since", {.ifUnmodifiedSince = kModText}, kMod, FileOutcome::kFull, {}},
      {"modified after", {.ifUnmodifiedSince = kEarlier}, kMod, FileOutcome::kPreconditionFailed, {}},
      {"412 wins over 304", {.ifModifiedSince = kLater, .ifUnmodifiedSince = kEarlier}, kMod,
       FileOutcome::kPreconditionFailed, {}},
      {"if-match star", {.ifMatch = "*", .ifUnmodifiedSince = kEarlier}, kMod, FileOutcome::kFull, {}},
      {"if-match tag", {.ifMatch = "\"abc\""}, kMod, FileOutcome::kPreconditionFailed, {}},
      {"if-none-match star", {.ifNoneMatch = "*"}, kMod, FileOutcome::kNotModified, {}},
      {"if-none-match tag beats date", {.ifNoneMatch = "\"x\"", .ifModifiedSince = kLater}, kMod,
       FileOutcome::kFull, {}},
      {"condition before range", {.range = "bytes=0-1", .ifModifiedSince = kModText}, kMod,
       FileOutcome::kNotModified, {}},

      {"if-range same date", {.range = "bytes=0-1", .ifRange = kModText}, kMod, FileOutcome::kPartial,
       {{0, 2}}},
      {"if-range other date", {.range = "bytes=0-1", .ifRange = kLater}, kMod, FileOutcome::kFull, {}},
      {"if-range tag", {.range = "bytes=0-1", .ifRange = "\"abc\""}, kMod, FileOutcome::kFull, {}},
      {"if-range without time", {.range = "bytes=0-1", .ifRange = kModText}, std::nullopt,
       FileOutcome::kFull, {}},
  };
  // With 100 bytes, "95-200" is cut at byte 99 and leaves 5 bytes, and "-30" starts at 100 - 30 =
  // 70. "0-79,20-99" asks for 80 + 80 = 160 bytes, more than the file has, so the whole file is
  // the cheaper answer. A range outside the file is dropped as long as another one remains.
  for (const auto& c : cases) {
    auto plan = http::PlanFileAnswer(c.req, c.mod, 100);
    EXPECT_EQ(plan.outcome, c.outcome) << c.name;
    EXPECT_EQ(plan.ranges, c.ranges) << c.name;
  }
  // An empty file has no byte to point at.
  EXPECT_EQ(http::PlanFileAnswer({.range = "bytes=0-"}, kMod, 0).outcome, FileOutcome::kNoOverlap);
  // The last 5 bytes of nothing are still nothing, so a suffix is refused as well instead of
  // giving a range of length 0.
  EXPECT_EQ(http::PlanFileAnswer({.range = "bytes=-5"}, kMod, 0).outcome, FileOutcome::kNoOverlap);
}

TEST(FileAnswer, HttpDates) {
  EXPECT_EQ(http::FormatHTTPDate(kMod), kModText);
  EXPECT_EQ(http::FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // HTTP readers have to accept two older date forms besides the one that FormatHTTPDate writes;
  // the second has a two-digit year, and 23 is read as 2023.
  for (const char* text : {kModText, "Tuesday, 14-Nov-23 22:13:20 GMT", "Tue Nov 14 22:13:20 2023"})
    EXPECT_EQ(http::ParseHTTPDate(text), kMod) << text;
  // The whole text must fit a form: a missing zone, trailing text, a bare number of seconds or day
  // 32 gives no value, not a partly read one.
  for (const char* text : {"", "Tue, 14 Nov 2023 22:13:20", "Tue, 14 Nov 2023 22:13:20 GMT junk",
                           "1700000000", "Tue, 32 Nov 2023 22:13:20 GMT"})
    EXPECT_EQ(http::ParseHTTPDate(text), std::nullopt) << text;
}

TEST(FileAnswer, AttachmentDispositionQuotesTheName) {
  EXPECT_EQ(http::AttachmentDisposition("report.pdf"), "attachment; filename=\"report.pdf\"");
  // A quote in the name would end the quoted value early, so quotes and backslashes each get a
  // backslash in front.
  EXPECT_EQ(http::AttachmentDisposition("a\"b\\c"), "attachment; filename=\"a\\\"b\\\\c\"");
  // CR and LF each turn into one space, hence the two spaces. Left as they are, they would end the
  // header line and make the rest of the name a header of its own.
  EXPECT_EQ(http::AttachmentDisposition("x\r\nSet-Cookie: y"), "attachment; filename=\"x  Set-Cookie: y\"");
}

TEST(Mime, ExtensionTableAndSniffing) {
  EXPECT_EQ(http::MimeTypeByExtension(".png"), "image/png");
  EXPECT_EQ(http::MimeTypeByExtension(".HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(http::MimeTypeByExtension(".unknownext"), "");
  EXPECT_EQ(http::MimeTypeByExtension(""), "");
  // Only the text from the last dot on counts, dot included, which is the form MimeTypeByExtension
  // takes.
  EXPECT_EQ(http::FileExtension("archive.tar.gz"), ".gz");
  EXPECT_EQ(http::FileExtension("README"), "");

  struct Case {
    // A view can hold a zero byte when its length is given, as in the row of 18 bytes. Built from
    // the bare literal it would end before the zero and look like plain text.
    std::string_view head;
    std::string_view type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello, world\n", "text/plain; charset=utf-8"},
      {"  \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // a tag must end with a space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"\x89PNG\r\n\x1A\n....", "image/png"},
      {"PK\x03\x04rest", "application/zip"},
      {"\x1F\x8B\x08\x00", "application/x-gzip"},
      {std::string_view("text with a \x00 byte", 18), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::SniffContentType(c.head), c.type) << c.head;
  // Only the first 512 bytes count.
  std::string late(600, 'a');
  // Index 550 lies behind the 512 bytes that are examined. Inside them this control byte would
  // make the content binary.
  late[550] = '\x01';
  EXPECT_EQ(http::SniffContentType(late), "text/plain; charset=utf-8");
}
