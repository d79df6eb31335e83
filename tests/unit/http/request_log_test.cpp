/*
 * Compares AppendRequestColumns with the same columns put together from the general logging
 * helpers, first over a range of durations and then with control characters in the client and
 * method.
 */
#include "http/request_log.h"

#include <gtest/gtest.h>

#include "core/log.h"

// The columns of the per-request trace lines: the same text as the generic
// formatting (FormatDuration, AppendPadded) would give, with outside values
// escaped.
TEST(RequestColumns, MatchGenericFormattingAndEscapeOutsideValues) {
  auto expected = [](unsigned status, core::Duration d, std::string_view client,
                     std::string_view method) {
    std::string out = "S | ";
    logx::AppendPadded(out, std::to_string(status), 3, true);
    out += " | ";
    logx::AppendPadded(out, core::FormatDuration(d), 13, true);
    out += " | ";
    logx::AppendPadded(out, logx::Escaped(client), 15, true);
    out += " | ";
    logx::AppendPadded(out, logx::Escaped(method), 7, false);
    out += ' ';
    return out;
  };
  using std::chrono::nanoseconds;
  // The values sit on both sides of each change of unit (999 and 1000, 999'999 and 1'000'000, and
  // so on), with one over a minute and one negative.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{999}, int64_t{1000}, int64_t{1001},
                     int64_t{1500}, int64_t{999'999}, int64_t{1'000'000}, int64_t{1'234'567},
                     int64_t{12'000'100}, int64_t{999'999'999}, int64_t{1'000'000'000},
                     int64_t{61'500'000'000}, int64_t{-5'000}}) {
    std::string out;
    http::AppendRequestColumns(out, "S", 200, nanoseconds(ns), "127.0.0.1", "GET");
    EXPECT_EQ(out, expected(200, nanoseconds(ns), "127.0.0.1", "GET")) << ns;
  }
  std::string out;
  http::AppendRequestColumns(out, "S", 404, nanoseconds(1500), "::1\n", "BR\x01W");
  EXPECT_EQ(out, expected(404, nanoseconds(1500), "::1\n", "BR\x01W"));
  // The expected text goes through the same Escaped helper, so equality alone would not reveal a
  // raw line break, which would split the log line.
  EXPECT_EQ(out.find('\n'), std::string::npos);
}
