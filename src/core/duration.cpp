#include "core/duration.h"

#include <cstdint>
#include <string>

namespace core {

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// Magnitude of the most negative duration; the positive side stops one below.
constexpr uint64_t kLimit = uint64_t{1} << 63;

// Nanoseconds per unit, 0 when the unit is unknown.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kUs;
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Error invalid(std::string_view orig) {
  return Error{"time: invalid duration \"" + std::string(orig) + "\"", {}};
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return std::unexpected(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalid(orig));

    // Whole part: refuse anything beyond 2^63 outright.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return std::unexpected(invalid(orig));
      whole = whole * 10 + uint64_t(s[i] - '0');
      if (whole > kLimit) return std::unexpected(invalid(orig));
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits in 63 bits add no precision but are
    // still consumed.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + uint64_t(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::unexpected(invalid(orig));  // "." or ".s"

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) {
      return std::unexpected(Error{"time: missing unit in duration \"" + std::string(orig) + "\"", {}});
    }
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return std::unexpected(Error{
          "time: unknown unit \"" + std::string(unitText) + "\" in duration \"" + std::string(orig) + "\"",
          {}});
    }

    if (whole > kLimit / unit) return std::unexpected(invalid(orig));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double keeps the fraction of an hour exact to the nanosecond; the
      // conversion truncates toward zero.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return std::unexpected(invalid(orig));
    }
    total += v;
    if (total > kLimit) return std::unexpected(invalid(orig));
  }
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - total));
  if (total > kLimit - 1) return std::unexpected(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Puts the last `prec` digits of v in front of `out` as a fraction (trailing
// zeros dropped, no point when all are zero); returns v / 10^prec.
uint64_t prependFraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + digits);
  return v;
}

void prependInt(std::string& out, uint64_t v) { out.insert(0, std::to_string(v)); }

}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  const bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = uint64_t{0} - u;

  std::string out;
  if (u < kSec) {
    if (u == 0) return "0s";
    int prec;
    if (u < kUs) {
      prec = 0;
      out = "ns";
    } else if (u < kMs) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    u = prependFraction(out, u, prec);
    prependInt(out, u);
  } else {
    out = "s";
    u = prependFraction(out, u, 9);
    prependInt(out, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      prependInt(out, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        out.insert(0, "h");
        prependInt(out, u);
      }
    }
  }
  if (neg) out.insert(0, "-");
  return out;
}

}  // namespace core
