#pragma once
// Small text routines every layer needs: ASCII case, Unicode trim, strict
// decimal integers and the operating system's error texts.

#include <cstdint>
#include <string>
#include <string_view>

namespace core {

// ASCII letters only: names from protocols and configuration ("Bearer",
// "Content-Disposition", MySQL keywords) are compared without the locale.
char LowerASCII(char c);
std::string LowerASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The text with its first byte lower-cased (ASCII), so that a library's
// message reads well after a colon ("zip: not a zip archive").
std::string LowerFirst(std::string s);

// Drops white space at both ends: ASCII space and controls \t \n \v \f \r,
// and the Unicode spaces (NEL, NBSP, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) written in UTF-8.
std::string_view TrimSpace(std::string_view s);

enum class IntParse { kOk, kSyntax, kRange };

struct ParsedInt {
  IntParse status = IntParse::kSyntax;
  int64_t value = 0;  // the nearest limit when status is kRange
};

// A decimal integer: an optional "+" or "-" and one or more digits, nothing
// else (no spaces, no "0x", no "_").
ParsedInt ParseInt64(std::string_view s);

// The operating system's text for errno, first letter in lower case
// ("no such file or directory") so that it reads well after a colon.
std::string ErrnoText(int err);

}  // namespace core
