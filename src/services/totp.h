#pragma once
// Time-based one-time codes (RFC 6238 over RFC 4226): HMAC-SHA-1, 6 digits,
// 30-second steps counted from the Unix epoch, with the account's secret
// kept as base32 text (RFC 4648, the form authenticator apps take).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace services::totp {

inline constexpr int64_t kStepSeconds = 30;
inline constexpr int kDigits = 6;

// Case-insensitive; "=" padding, spaces and hyphens (as apps show secrets in
// groups) are skipped. nullopt for any other character or an empty result.
std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text);
// Upper case, without padding.
std::string Base32Encode(std::span<const uint8_t> data);

// The step that a Unix time falls in.
constexpr int64_t StepAt(int64_t unixSeconds) {
  return unixSeconds >= 0 ? unixSeconds / kStepSeconds : -((-unixSeconds + kStepSeconds - 1) / kStepSeconds);
}

// The code of one step, zero-padded to `digits` (RFC 4226 dynamic truncation).
std::string CodeAt(std::span<const uint8_t> key, int64_t step, int digits = kDigits);

// The step whose code equals `code`, trying the step of `unixSeconds` and one
// step either side (clocks drift; a code typed at the end of its step
// arrives in the next). All three are compared, without an early exit.
// nullopt for a wrong code, one that is not kDigits digits, or a secret that
// does not decode.
std::optional<int64_t> MatchStep(std::string_view secretBase32, std::string_view code, int64_t unixSeconds);

// A new secret of 20 random bytes (the size of an HMAC-SHA-1 key), base32.
core::Result<std::string> NewSecret();

// The otpauth:// URI that authenticator apps read (mostly from a QR code).
std::string ProvisioningURI(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace services::totp
