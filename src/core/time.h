#pragma once
// A point in time with nanosecond resolution that also covers the zero point
// (year 1, January 1, UTC), which some answers print for unset times.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct Time {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t sec = kZeroUnix;  // seconds since the Unix epoch
  int32_t nsec = 0;         // 0 .. 999'999'999

  static Time Now();
  static Time FromUnixNano(int64_t ns);
  bool IsZero() const { return sec == kZeroUnix && nsec == 0; }
  int64_t UnixNano() const { return sec * 1'000'000'000 + nsec; }
  friend auto operator<=>(const Time&, const Time&) = default;
};

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// local zone offset at that instant ("Z" when the offset is zero). The zero
// time prints as "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Time t);
// The same text appended to `out` (answers write their times in place).
void AppendRFC3339(std::string& out, Time t);
// The same in UTC.
std::string FormatRFC3339UTC(Time t);
// Accepts RFC 3339 with optional fraction and "Z" or a numeric offset.
Result<Time> ParseRFC3339(std::string_view text);
// A point in time together with the zone offset it was written with, so
// that a report's time is written back the way the agent sent it.
struct ZonedTime {
  core::Time Time;
  int32_t OffsetSeconds = 0;  // seconds east of UTC; 0 is written as "Z"
};
// RFC 3339 as ParseRFC3339 takes it, keeping the offset.
Result<ZonedTime> ParseZonedTime(std::string_view text);
// RFC 3339 in the time's own offset ("Z" when it is zero).
std::string FormatZonedTime(const ZonedTime& z);
// PostgreSQL's text output of timestamptz ("2024-01-02 03:04:05.123456+00",
// also "+05:30", "+05:30:15", "infinity" is refused).
Result<Time> ParsePgTimestamp(std::string_view text);

}  // namespace core
