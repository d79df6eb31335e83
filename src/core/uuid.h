#pragma once
// Version 4 UUIDs and the accepted textual forms of a UUID.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

using UUIDBytes = std::array<uint8_t, 16>;

// A fresh random version 4 UUID in canonical form (36 characters, lower case).
// Aborts the request with an exception when the random source fails.
std::string NewUUID();
UUIDBytes NewUUIDBytes();

// Accepts the hyphenated form, 32 hex digits, the hyphenated form in braces,
// and "urn:uuid:" followed by the hyphenated form; hex digits in either case.
std::optional<UUIDBytes> ParseUUID(std::string_view text);
std::string FormatUUID(const UUIDBytes& b);
// ParseUUID then FormatUUID; empty when the text is not a UUID.
std::optional<std::string> CanonicalUUID(std::string_view text);

}  // namespace core
