#include "core/time.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseRFC3339, ZoneOffsetsNeedTheirColon) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix = 0;
  };
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", true, 1714979289},
      {"2024-05-06T07:08:09+02:00", true, 1714972089},
      {"2024-05-06T07:08:09.5-05:30", true, 1714999089},
      {"2024-05-06T07:08:09+0200", false},  // not RFC 3339: refused, not misread
      {"2024-05-06T07:08:09+02", false},
      {"2024-05-06T07:08:09", false},
  };
  for (const auto& c : cases) {
    auto t = core::ParseRFC3339(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (t && c.ok) {
      EXPECT_EQ(t->sec, c.unix) << c.text;
    }
  }
  }

// Every form PostgreSQL writes a timestamptz in, and the odd ones that must
// still read the same (or be refused) whichever way the parser takes.
TEST(ParsePgTimestamp, ReadsPostgresOutput) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unix = 0;
    int32_t nsec = 0;
  };
  const Case cases[] = {
      {"2024-05-06 07:08:09+00", true, 1714979289},
      {"2024-05-06 07:08:09+02", true, 1714972089},
      {"2024-05-06 07:08:09.123456+00", true, 1714979289, 123456000},
      {"2024-05-06 07:08:09.5-05:30", true, 1714999089, 500000000},
      {"2024-05-06 07:08:09+05:30:15", true, 1714959474},
      {"2024-05-06 07:08:09.123456789+00", true, 1714979289, 123456789},
      {"2024-05-06 07:08:09.1234567891+00", true, 1714979289, 123456789},  // beyond nanoseconds: cut
      {"2024-05-06 07:08:09+0530", true, 1714959489},  // the colon left out
      {"2024-05-06T07:08:09+02", true, 1714972089},
      {"1999-12-31 23:59:60+00", true, 946684800},
      {"0001-01-01 00:00:00+00", true, core::Time::kZeroUnix},
      {"infinity", false},
      {"2024-05-06 07:08:09", false},
      {"2024-13-06 07:08:09+00", false},
      {"2024-05-06 24:08:09+00", false},
      {"2024-05-06 07:08:09.+00", false},
      {"2024-05-06 07:08:09+2", false},
      {"2024-05-06 07:08:09+02:0", false},
      {"2024-05-06 07:08:09+02:00:1", false},
      {"2024-05-06 07:08:09+02x", false},
      {"2024-0a-06 07:08:09+00", false},
  };
  for (const auto& c : cases) {
    auto t = core::ParsePgTimestamp(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->sec, c.unix) << c.text;
      EXPECT_EQ(t->nsec, c.nsec) << c.text;
    } else {
      EXPECT_TRUE(t.error().text.starts_with("parsing time")) << c.text << ": " << t.error().text;
    }
  }
}

TEST(ZonedTime, WritesATimeBackInTheOffsetItCameWith) {
  for (std::string_view text : {"2024-05-06T07:08:09.5-05:30", "2024-05-06T07:08:09+14:00", "2024-05-06T07:08:09Z"}) {
    auto z = core::ParseZonedTime(text);
    ASSERT_TRUE(z.has_value()) << text;
    EXPECT_EQ(core::FormatZonedTime(*z), text);
  }
  // A zero offset is written as "Z", whichever way it was sent.
  auto z = core::ParseZonedTime("2024-05-06T07:08:09-00:00");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(core::FormatZonedTime(*z), "2024-05-06T07:08:09Z");
}

// Every answer's timestamps take this path: each digit group, the trimmed
// fraction, the offset and the years outside four digits.
TEST(FormatRFC3339, WritesEveryPartOfTheStamp) {
  struct Case {
    core::ZonedTime in;
    const char* want;
  };
  const Case cases[] = {
      {{core::Time{}, 0}, "0001-01-01T00:00:00Z"},
      {{core::Time{0, 0}, 0}, "1970-01-01T00:00:00Z"},
      {{core::Time{1714979289, 1}, 0}, "2024-05-06T07:08:09.000000001Z"},
      {{core::Time{1714979289, 120'000'000}, 0}, "2024-05-06T07:08:09.12Z"},
      {{core::Time{1714979289, 999'999'999}, 0}, "2024-05-06T07:08:09.999999999Z"},
      {{core::Time{-1, 0}, 0}, "1969-12-31T23:59:59Z"},
      {{core::Time{253402300799, 0}, 0}, "9999-12-31T23:59:59Z"},
      {{core::Time{253402300800, 0}, 0}, "10000-01-01T00:00:00Z"},
      {{core::Time{1714979289, 0}, 19800}, "2024-05-06T12:38:09+05:30"},
      {{core::Time{1714979289, 0}, -28800}, "2024-05-05T23:08:09-08:00"},
      {{core::Time{1714979289, 0}, 50400}, "2024-05-06T21:08:09+14:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatZonedTime(c.in), c.want) << c.want;
  EXPECT_EQ(core::FormatRFC3339UTC(core::Time{1714979289, 5}), "2024-05-06T07:08:09.000000005Z");

  // The in-place form appends exactly the text of the returning one.
  for (core::Time t : {core::Time{}, core::Time{1714979289, 120'000'000}, core::Time{0, 7}}) {
    std::string out = "x";
    core::AppendRFC3339(out, t);
    EXPECT_EQ(out, "x" + core::FormatRFC3339(t));
  }
}

}  // namespace
