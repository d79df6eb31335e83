/*
 * Checks ParseDuration and FormatDuration against tables of exact nanosecond counts, texts and
 * error messages, then feeds the output of one into the other. Both work on a signed 64-bit count
 * of nanoseconds, so the tables press on its two ends.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace std::chrono_literals;
using core::Duration;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is one more than kMax, so a text that overflows as a positive duration can
// be valid with a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

}  // namespace

// Units may come in any order, so 10.5s4m is 4 minutes and 10.5 seconds, and digits on one side of
// the point are enough. The micro sign is accepted as U+00B5 and as the Greek letter U+03BC.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole numbers must not pass through
// floating point.
TEST(ParseDuration, AcceptsTheGrammar) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.0s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"1m30s", 90s},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      // Fractions are truncated toward zero, never rounded up.
      {"0.3333333333333333333h", 20min},
      {"1.0000000009s", 1s},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      // Extra fraction digits beyond 63 bits are consumed without effect.
      {"0.100000000000000000000h", 6min},
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-9223372036854775.808us", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    auto got = core::ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

// Overflow gives the same message as bad syntax. It is also found in the sum: in
// 9223372036854ms775us808ns each part fits, but the total is one nanosecond over. A lone 0 needs
// no unit, yet 00 does. The message repeats the input byte for byte, even when it is not valid
// UTF-8.
TEST(ParseDuration, RefusesMalformedAndOverflowingText) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"+", "time: invalid duration \"+\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-3", "time: missing unit in duration \"-3\""},
      {"1h3", "time: missing unit in duration \"1h3\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"+.s", "time: invalid duration \"+.s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"1S", "time: unknown unit \"S\" in duration \"1S\""},
      {" 1s", "time: invalid duration \" 1s\""},
      {"\xff\xff", "time: invalid duration \"\xff\xff\""},
      {"00", "time: missing unit in duration \"00\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036854775.808us", "time: invalid duration \"9223372036854775.808us\""},
      {"9223372036854ms775us808ns", "time: invalid duration \"9223372036854ms775us808ns\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
  };
  for (const auto& c : cases) {
    auto got = core::ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().text, c.err) << c.in;
  }
}

// Below one second a single unit with a fraction is used: 1100ns is 1.1µs. From one second on,
// hours, minutes and seconds are written; leading zero units are dropped but later ones stay, so
// 2h gives 2h0m0s. kMin has no positive counterpart in int64_t, so simply negating it would
// overflow.
TEST(FormatDuration, PicksTheFittingUnit) {
  struct Case {
    Duration in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {2200us, "2.2ms"},
      {1234567ns, "1.234567ms"},
      {3300ms, "3.3s"},
      {5s, "5s"},
      {-1500ms, "-1.5s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::FormatDuration(c.in), c.want) << c.in.count();
}

TEST(FormatDuration, ReadsBackToTheSameValue) {
  // Both ends are included because they leave no room for rounding: one nanosecond further out
  // would no longer parse.
  const Duration values[] = {1ns, 1234567ns, -1500ms, 1h + 2min + 3500ms, Duration(kMax), Duration(kMin)};
  for (auto d : values) {
    auto back = core::ParseDuration(core::FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << d.count();
    EXPECT_EQ(back->count(), d.count());
  }
}
