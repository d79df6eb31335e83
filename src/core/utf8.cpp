/*
 * Lowercases UTF-8 text by decoding one code point at a time, mapping it through the C library and
 * encoding the result again. ASCII takes a shortcut that needs no locale, and undecodable bytes
 * pass through.
 */
#include "core/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace core {

namespace {

// The C library's Unicode character classes, independent of the process's
// own locale.
locale_t unicodeLocale() {
  // Created on first use and kept for the life of the process. It is null when the C library has
  // no such locale.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string LowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = unicodeLocale();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8SequenceLength(s, i, &cp);
    // Without the locale, multi-byte characters are copied byte by byte, so only A to Z are
    // lowered.
    if (n == 0 || loc == static_cast<locale_t>(nullptr)) {
      out += s[i];
      ++i;
      continue;
    }
    auto lowered = static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    // A mapping into another length (U+0130 to "i") is kept as UTF-8 too.
    appendUTF8(out, lowered);
    // Advances by the length read, which may differ from the length just written.
    i += n;
  }
  return out;
}

}  // namespace core
