/*
 * Turns instants, held as seconds and nanoseconds since 1970 in UTC, into RFC 3339 text and back.
 * Writing adds the zone offset, splits the sum into days and a time of day, and gets the date from
 * civilFromDays. Reading goes the other way through daysFromCivil and subtracts the offset.
 * PostgreSQL text first tries a strict fast path, then the general parser, which also words the
 * errors.
 */
#include "core/time.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <iterator>

#include <fmt/format.h>

namespace core {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its very end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: -1 lands in era
  // -1 with yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // 153 days per five months gives the 31/30 pattern from March: month 3 starts at day 0, month 4
  // at 31, month 5 at 61.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing: the last day of an era, 146096, gives
  // 145999 / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
}

// Seconds east of UTC in the process's zone at that instant, daylight time included; 0 when
// localtime_r fails, so the stamp then ends in Z.
int localOffset(int64_t sec) {
  if (sec < INT32_MIN) return 0;  // before any zone rule: keep UTC
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (!localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

// Needs v in 0 to 99; 100 would put ':' in the tens place.
void put2(std::string& out, int64_t v) {
  out += static_cast<char>('0' + v / 10);
  out += static_cast<char>('0' + v % 10);
}

// Written digit by digit: every timestamp of every answer passes here, and
// going through fmt cost more than the rest of a record's text.
void appendStamp(std::string& out, Time t, int offset) {
  int64_t local = t.sec + offset;
  // Rounds down, so one second before 1970 is day -1 with rem 86399, printed as 23:59:59, and rem
  // is never negative.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t rem = local - days * 86400;
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  if (y >= 0 && y <= 9999) {
    put2(out, y / 100);
    put2(out, y % 100);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", y);
  }
  out += '-';
  put2(out, mo);
  out += '-';
  put2(out, d);
  out += 'T';
  put2(out, rem / 3600);
  out += ':';
  put2(out, (rem / 60) % 60);
  out += ':';
  put2(out, rem % 60);
  if (t.nsec != 0) {
    char frac[9];
    int32_t n = t.nsec;
    for (int i = 8; i >= 0; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    // Trailing zeros go: 120000000 prints as .12 and 5000000 as .005. nsec is not 0 here, so at
    // least one digit stays.
    size_t len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, len);
  }
  if (offset == 0) {
    out += 'Z';
    return;
  }
  int a = offset < 0 ? -offset : offset;
  out += offset < 0 ? '-' : '+';
  // parseStamp accepts offset minutes up to 99, so +99:60 comes to 100 hours, too wide for put2.
  if (a / 3600 < 100) {
    put2(out, a / 3600);
  } else {
    fmt::format_to(std::back_inserter(out), "{:02}", a / 3600);
  }
  out += ':';
  put2(out, (a / 60) % 60);
}

std::string format(Time t, int offset) {
  std::string out;
  out.reserve(36);
  appendStamp(out, t, offset);
  return out;
}

// Fails on short text as well as on a non-digit, and sets out only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// Parses "YYYY-MM-DD?HH:MM:SS[.frac]" then a zone; sep is 'T' or ' '.
Result<ZonedTime> parseStamp(std::string_view s, bool pgStyle) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || !(s[10] == 'T' || s[10] == 't' || s[10] == ' ') ||
      !digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se)) {
    return Failf("parsing time {:?}: bad format", std::string(s));
  }
  // Second 60 is let through for leap seconds; 23:59:60 yields the same instant as 00:00:00 of the
  // next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) {
    return Failf("parsing time {:?}: value out of range", std::string(s));
  }
  size_t pos = 19;
  int64_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are dropped, not rounded, but still consumed so that the zone starts
      // at the right place.
      if (n < 9) {
        nsec = nsec * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return Failf("parsing time {:?}: bad fraction", std::string(s));
    // ".5" has been read as 5 with n at 1; eight more factors of ten make it 500000000.
    for (; n < 9; ++n) nsec *= 10;
  }
  int offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    int oh = 0, om = 0, os = 0;
    if (!digits(zone, 1, 2, oh)) return Failf("parsing time {:?}: bad zone", std::string(s));
    size_t zp = 3;
    if (zp < zone.size()) {
      // RFC 3339 writes the offset "+hh:mm"; PostgreSQL may leave out the colon.
      if (zone[zp] == ':') {
        ++zp;
      } else if (!pgStyle) {
        return Failf("parsing time {:?}: bad zone", std::string(s));
      }
      if (!digits(zone, zp, 2, om)) return Failf("parsing time {:?}: bad zone", std::string(s));
      zp += 2;
      if (pgStyle && zp < zone.size()) {
        if (zone[zp] != ':' || !digits(zone, zp + 1, 2, os))
          return Failf("parsing time {:?}: bad zone", std::string(s));
        zp += 3;
      }
    } else if (!pgStyle) {
      return Failf("parsing time {:?}: bad zone", std::string(s));
    }
    if (zp != zone.size()) return Failf("parsing time {:?}: bad zone", std::string(s));
    offset = (oh * 3600 + om * 60 + os) * (zone[0] == '-' ? -1 : 1);
  } else {
    return Failf("parsing time {:?}: missing zone", std::string(s));
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  ZonedTime z;
  // Local time minus offset is UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0.
  z.Time.sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  z.Time.nsec = static_cast<int32_t>(nsec);
  z.OffsetSeconds = offset;
  return z;
}

// PostgreSQL's own output of timestamptz with the ISO DateStyle, which is
// what every row brings: "YYYY-MM-DD HH:MM:SS[.ffffff]+hh[:mm[:ss]]", four
// digit years. Each time of each row of a list passes here; anything else
// (BC years, five digit years, a 'T', "Z") returns false and goes the long
// way, which also gives the error text.
inline int d2(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }
inline bool isDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

bool fastPgStamp(std::string_view s, Time& out) {
  const size_t n = s.size();
  if (n < 22) return false;  // the shortest is "YYYY-MM-DD HH:MM:SS+hh"
  const char* p = s.data();
  static constexpr int kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  for (int i : kDigits) {
    if (!isDigit(p[i])) return false;
  }
  if (p[4] != '-' || p[7] != '-' || p[10] != ' ' || p[13] != ':' || p[16] != ':') return false;
  const int y = d2(p) * 100 + d2(p + 2), mo = d2(p + 5), d = d2(p + 8), h = d2(p + 11), mi = d2(p + 14),
            se = d2(p + 17);
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  size_t pos = 19;
  int64_t nsec = 0;
  if (p[pos] == '.') {
    ++pos;
    int digitsRead = 0;
    while (pos < n && isDigit(p[pos]) && digitsRead < 9) {
      nsec = nsec * 10 + (p[pos] - '0');
      ++digitsRead;
      ++pos;
    }
    if (digitsRead == 0 || (pos < n && isDigit(p[pos]))) return false;
    static constexpr int64_t kScale[] = {1, 100000000, 10000000, 1000000, 100000, 10000, 1000, 100, 10, 1};
    nsec *= kScale[digitsRead];
  }
  // The zone: "+hh", "+hh:mm" or "+hh:mm:ss".
  const size_t rest = n - pos;
  // These lengths also keep the reads below inside the text, as each step of the loop takes
  // exactly three characters.
  if (rest != 3 && rest != 6 && rest != 9) return false;
  const char sign = p[pos];
  if ((sign != '+' && sign != '-') || !isDigit(p[pos + 1]) || !isDigit(p[pos + 2])) return false;
  int offset = d2(p + pos + 1) * 3600;
  for (size_t z = pos + 3; z < n; z += 3) {
    if (p[z] != ':' || !isDigit(p[z + 1]) || !isDigit(p[z + 2])) return false;
    // Minutes on the first pass, seconds on the second: +05:30:15 adds up to 18000 + 1800 + 15 =
    // 19815.
    offset += d2(p + z + 1) * (z == pos + 3 ? 60 : 1);
  }
  if (sign == '-') offset = -offset;
  const int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  out.sec = days * 86400 + h * 3600 + mi * 60 + se - offset;
  out.nsec = static_cast<int32_t>(nsec);
  return true;
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

// Division truncates toward zero, so a negative remainder borrows a second: -1 becomes sec -1 and
// nsec 999999999. appendStamp relies on nsec not being negative.
Time Time::FromUnixNano(int64_t ns) {
  int64_t s = ns / 1'000'000'000;
  int64_t r = ns % 1'000'000'000;
  if (r < 0) {
    r += 1'000'000'000;
    --s;
  }
  return Time{s, static_cast<int32_t>(r)};
}

// A time for which IsZero holds is written in UTC, whatever the process's zone.
std::string FormatRFC3339(Time t) { return format(t, t.IsZero() ? 0 : localOffset(t.sec)); }
std::string FormatRFC3339UTC(Time t) { return format(t, 0); }

void AppendRFC3339(std::string& out, Time t) { appendStamp(out, t, t.IsZero() ? 0 : localOffset(t.sec)); }

std::string FormatZonedTime(const ZonedTime& z) { return format(z.Time, z.OffsetSeconds); }

Result<ZonedTime> ParseZonedTime(std::string_view text) { return parseStamp(text, false); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto z = parseStamp(text, false);
  if (!z) return std::unexpected(z.error());
  return z->Time;
}

Result<Time> ParsePgTimestamp(std::string_view text) {
  // A refusal is not yet an error: text with a 'T' or a 'Z' can still parse below.
  if (Time t; fastPgStamp(text, t)) return t;
  auto z = parseStamp(text, true);
  if (!z) return std::unexpected(z.error());
  return z->Time;
}

}  // namespace core
