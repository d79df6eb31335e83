#pragma once
// Base64 (standard and URL-safe, with or without padding), hexadecimal, and
// the cryptographic random source.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace core {

enum class B64 { kStd, kStdRaw, kUrl, kUrlRaw };  // Raw: no "=" padding

std::string Base64Encode(std::span<const uint8_t> data, B64 kind);
inline std::string Base64Encode(std::string_view data, B64 kind) {
  return Base64Encode({reinterpret_cast<const uint8_t*>(data.data()), data.size()}, kind);
}
// Strict decoding; the error names the offending input position
// ("illegal base64 data at input byte N").
Result<std::vector<uint8_t>> Base64Decode(std::string_view text, B64 kind);

std::string HexLower(std::span<const uint8_t> data);

// The value of one hexadecimal digit of either case, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The SHA-256 digest of the bytes.
std::array<uint8_t, 32> Sha256(std::string_view data);

// Fills the buffer from the kernel's cryptographic random source.
Status RandomBytes(std::span<uint8_t> out);

// Compares two byte strings over their whole length without an early exit;
// strings of different length never match.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace core
