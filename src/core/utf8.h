#pragma once
// UTF-8 sequences, for writers that escape what is not valid text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is
// none there (a stray continuation byte, a cut sequence, an overlong form,
// a surrogate or a value beyond Unicode). `cp` receives the code point.
inline size_t Utf8SequenceLength(std::string_view s, size_t i, uint32_t* cp = nullptr) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t v = 0;
  if (c < 0x80) {
    if (cp != nullptr) *cp = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    v = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    v = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    v = (v << 6) | (cc & 0x3F);
  }
  if ((n == 2 && v < 0x80) || (n == 3 && v < 0x800) || (n == 4 && v < 0x10000)) return 0;
  if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
  if (cp != nullptr) *cp = v;
  return n;
}

}  // namespace core

namespace core {

// At most `maxBytes` of the text, cut before a UTF-8 sequence that would not
// fit whole (only continuation bytes are stepped back over).
inline std::string_view CutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  // A sequence is at most 4 bytes: at most 3 of them lie before the cut.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  return s.substr(0, n);
}

// The text with every letter in lower case by Unicode's simple case
// mapping; bytes that are not valid UTF-8 are kept as they are.
std::string LowerUTF8(std::string_view s);

}  // namespace core
