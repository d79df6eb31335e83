/*
 * Creates random UUIDs and converts between their 16 bytes and text. ParseUUID reduces each
 * accepted form to 32 hex digits before decoding, and CanonicalUUID sends the bytes back through
 * FormatUUID, so different spellings of one UUID end as the same text.
 */
#include "core/uuid.h"

#include <stdexcept>

#include "core/encoding.h"

namespace core {

UUIDBytes NewUUIDBytes() {
  UUIDBytes b{};
  if (!RandomBytes(b)) throw std::runtime_error("uuid: random source failed");
  // The high half of byte 6 holds the version, 4. The next line sets the top two bits of byte 8 to
  // 10, the standard variant, so its first hex digit is 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return b;
}

std::string NewUUID() { return FormatUUID(NewUUIDBytes()); }

std::string FormatUUID(const UUIDBytes& b) {
  std::string hex = HexLower(b);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).append(1, '-').append(hex, 8, 4).append(1, '-').append(hex, 12, 4);
  out.append(1, '-').append(hex, 16, 4).append(1, '-').append(hex, 20, 12);
  return out;
}

std::optional<UUIDBytes> ParseUUID(std::string_view s) {
  // The length alone picks the form: 45 with the urn prefix, 38 in braces, 36 hyphenated or 32
  // bare.
  if (s.size() == 36 + 9) {
    std::string_view prefix = s.substr(0, 9);
    bool ok = prefix.size() == 9;
    const char* want = "urn:uuid:";
    for (size_t i = 0; ok && i < 9; ++i) {
      char c = prefix[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ok = c == want[i];
    }
    if (!ok) return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  } else if (s.size() != 36 && s.size() != 32) {
    return std::nullopt;
  }
  std::string_view hex = s;
  // Declared out here because `hex` may point into it until decoding ends.
  std::string compact;
  // A text taken out of a prefix or braces is 36 long as well, so it must have its hyphens; 32
  // digits are accepted only on their own.
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    compact.reserve(32);
    for (size_t i = 0; i < 36; ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) compact += s[i];
    hex = compact;
  }
  UUIDBytes b{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexDigitValue(hex[2 * i]), lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return b;
}

std::optional<std::string> CanonicalUUID(std::string_view text) {
  auto b = ParseUUID(text);
  if (!b) return std::nullopt;
  return FormatUUID(*b);
}

}  // namespace core
