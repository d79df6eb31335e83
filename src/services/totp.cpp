/*
 * Makes and checks one-time codes from a base32 secret. MatchStep decodes the secret once, turns
 * the time into a step and compares the given code with what CodeAt computes for the neighbouring
 * steps. NewSecret and ProvisioningURI serve enrolment: the first makes the text that Base32Decode
 * later reads back, the second wraps it for an app. No state is kept here, so a matched code
 * matches again while its step is in range.
 */
#include "services/totp.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/encoding.h"

namespace services::totp {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// Unreserved characters (RFC 3986) stay, everything else is %XX.
std::string percentEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that a byte above 0x7F does not become a negative index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::optional<std::vector<uint8_t>> Base32Decode(std::string_view text) {
  std::vector<uint8_t> out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=' || c == ' ' || c == '-') continue;
    int v = base32Value(c);
    if (v < 0) return std::nullopt;
    // Used bits stay above the pending ones and fall off the top in time; at most 12 are pending,
    // and the cast below keeps just the wanted eight.
    buffer = (buffer << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(buffer >> bits));
    }
  }
  // Fewer than 8 leftover bits are dropped: "MY" is 01100 11000, which gives the byte 0x66 and
  // leaves two bits.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string Base32Encode(std::span<const uint8_t> data) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : data) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kAlphabet[(buffer >> bits) & 0x1F];
    }
  }
  // The last group is filled with zero bits on the right: 0x66 leaves 110, which becomes 11000, or
  // "Y".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 0x1F];
  return out;
}

std::string CodeAt(std::span<const uint8_t> key, int64_t step, int digits) {
  std::array<uint8_t, 8> counter{};
  auto c = static_cast<uint64_t>(step);
  // The HMAC input is the step as 8 bytes, high byte first.
  for (int i = 7; i >= 0; --i) {
    counter[static_cast<size_t>(i)] = static_cast<uint8_t>(c & 0xFF);
    c >>= 8;
  }
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(), mac.data(),
           &len) == nullptr ||
      len < 20) {
    return {};  // matches no code
  }
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 20 that the
  // length check guarantees.
  const size_t offset = mac[len - 1] & 0x0F;
  uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7F) << 24) |
                    (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                    (static_cast<uint32_t>(mac[offset + 2]) << 8) | static_cast<uint32_t>(mac[offset + 3]);
  std::string out(static_cast<size_t>(digits), '0');
  // Filled from the right with the lowest digits: 1000042 gives "000042" for six digits.
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>('0' + binary % 10);
    binary /= 10;
  }
  return out;
}

std::optional<int64_t> MatchStep(std::string_view secretBase32, std::string_view code, int64_t unixSeconds) {
  // This also refuses an empty code, which would otherwise equal the empty string CodeAt returns
  // on failure.
  if (code.size() != static_cast<size_t>(kDigits)) return std::nullopt;
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  auto key = Base32Decode(secretBase32);
  if (!key) return std::nullopt;
  const int64_t now = StepAt(unixSeconds);
  std::optional<int64_t> matched;
  // At 59 seconds the step is 1, so 0, 1 and 2 are tried; if two steps share a code, the earlier
  // one is returned.
  for (int64_t step = now - 1; step <= now + 1; ++step) {
    // ConstantTimeEqual: a timing difference must not tell how many leading
    // digits were right.
    if (core::ConstantTimeEqual(CodeAt(*key, step), code) && !matched) matched = step;
  }
  return matched;
}

core::Result<std::string> NewSecret() {
  std::array<uint8_t, 20> key{};
  if (auto st = core::RandomBytes(key); !st) return std::unexpected(st.error());
  return Base32Encode(key);
}

std::string ProvisioningURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return "otpauth://totp/" + percentEscape(issuer) + ":" + percentEscape(account) + "?secret=" +
         std::string(secret) + "&issuer=" + percentEscape(issuer) + "&algorithm=SHA1&digits=" +
         std::to_string(kDigits) + "&period=" + std::to_string(kStepSeconds);
}

}  // namespace services::totp
