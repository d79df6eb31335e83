/*
 * Converts bytes to and from text and wraps the system's random source and OpenSSL's SHA-256. The
 * Base64 pair shares two alphabets and two predicates that split a kind into its alphabet and its
 * padding. The functions share no mutable state, and input or system failures come back as error
 * values, while a failed digest throws.
 */
#include "core/encoding.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace core {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isUrl(B64 k) { return k == B64::kUrl || k == B64::kUrlRaw; }
bool isPadded(B64 k) { return k == B64::kStd || k == B64::kUrl; }

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data, B64 kind) {
  const char* abc = isUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8. Unpadded kinds
  // may use less.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  size_t rest = data.size() - i;
  // One left-over byte gives two characters, two give three. The single byte 0x4D becomes
  // 0x4D0000, whose top six-bit groups are 19 and 16: "TQ", or "TQ==" with padding.
  if (rest > 0) {
    uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (isPadded(kind)) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, B64 kind) {
  const char* abc = isUrl(kind) ? kUrlAlphabet : kStdAlphabet;
  int8_t rev[256];
  // Characters outside the alphabet stay -1. That includes "=", so padding anywhere but at the end
  // is refused as a bad character.
  std::memset(rev, -1, sizeof rev);
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(abc[i])] = static_cast<int8_t>(i);

  auto bad = [](size_t pos) { return Failf("illegal base64 data at input byte {}", pos); };
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  size_t n = text.size();
  size_t end = n;
  if (isPadded(kind)) {
    // Names the start of the incomplete group: 10 characters fail at position 8.
    if (n % 4 != 0) return bad(n - n % 4);
    while (end > 0 && text[end - 1] == '=' && n - end < 2) --end;
  }
  for (size_t i = 0; i < end; ++i) {
    int8_t v = rev[static_cast<uint8_t>(text[i])];
    if (v < 0) return bad(i);
    // Bits already written out drift off the top of the unsigned value; only the lowest `bits`
    // ones, at most 12 here, still count.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // Two left-over characters hold 12 bits and give one byte, three hold 18 and give two. A single
  // one holds 6, too few for a byte, so it is an error.
  size_t quantum = end % 4;
  if (quantum == 1) return bad(end - 1 < n ? end : n);
  if (isPadded(kind) && quantum != 0 && (n - end) != 4 - quantum) return bad(end);
  // Trailing bits that do not form a byte must be zero.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(end - 1);
  return out;
}

std::string HexLower(std::span<const uint8_t> data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(data.size() * 2, '0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `done`. After an error the buffer may be partly filled and must not be used.
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read random bytes: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differences accumulate in `diff`, so the loop does the same work wherever the first mismatch
  // lies.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 || len != md.size()) {
    // SHA-256 is built into OpenSSL's default provider; this cannot fail
    // short of a broken installation.
    throw std::runtime_error("sha256 digest failed");
  }
  return md;
}

}  // namespace core
