#include "core/text.h"

#include <cstring>
#include <limits>

namespace core {

namespace {

// Length of the white-space character that starts s, or 0.
size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2) {
    const auto d = static_cast<unsigned char>(s[1]);
    return (d == 0x85 || d == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto d = static_cast<unsigned char>(s[1]);
  const auto e = static_cast<unsigned char>(s[2]);
  if (c == 0xE1 && d == 0x9A && e == 0x80) return 3;  // U+1680
  if (c == 0xE2 && d == 0x80 && (e <= 0x8A || e == 0xA8 || e == 0xA9 || e == 0xAF)) return 3;
  if (c == 0xE2 && d == 0x81 && e == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && d == 0x80 && e == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // Only a sequence that starts exactly n bytes from the end counts.
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

std::string LowerFirst(std::string s) {
  if (!s.empty()) s[0] = LowerASCII(s[0]);
  return s;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

ParsedInt ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    if (overflow) continue;  // keep checking the syntax of the rest
    const uint64_t d = uint64_t(c - '0');
    if (n > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    n = n * 10 + d;
  }
  if (overflow) {
    return {IntParse::kRange,
            neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max()};
  }
  return {IntParse::kOk, neg ? static_cast<int64_t>(uint64_t{0} - n) : static_cast<int64_t>(n)};
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);  // GNU form: returns the text
  // Lower the first letter unless it starts an acronym ("RFS specific error").
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace core
