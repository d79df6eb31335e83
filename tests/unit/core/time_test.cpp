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
  // PostgreSQL's own text may leave the colon out.
  auto pg = core::ParsePgTimestamp("2024-05-06 07:08:09+02");
  ASSERT_TRUE(pg.has_value());
  EXPECT_EQ(pg->sec, 1714972089);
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

}  // namespace
