#pragma once
// Text helpers shared by the file loader and the environment reader.

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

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

}  // namespace config
