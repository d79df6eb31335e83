/*
 * Makes and reads compact tokens on top of OpenSSL. To issue one, SigningInput() joins the encoded
 * header and payload, a key's Sign() signs exactly that text, and Compact() appends the signature.
 * To accept one, Parse() only splits and decodes; the caller still has to map the name with
 * AlgFromName(), pass signingInput and signature to a key's Verify(), and check the dates with
 * NumericDate() and CheckTimes(). Each key class refuses algorithms of the other family, so the
 * header of a token cannot make an RSA key serve as an HMAC secret or the reverse.
 */
#include "services/jwt.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cmath>
#include <limits>

#include <boost/json/parse.hpp>

#include "core/encoding.h"
#include "core/openssl.h"

namespace services::jwt {
namespace {

// Takes the oldest queued OpenSSL error (and clears the rest, so that a
// failure does not linger on this thread and get blamed on a later call).
std::string opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

const char* digestName(Alg alg) {
  switch (alg) {
    case Alg::kHS256:
    case Alg::kRS256:
      return "SHA256";
    case Alg::kHS384:
    case Alg::kRS384:
      return "SHA384";
    case Alg::kHS512:
    case Alg::kRS512:
      return "SHA512";
  }
  return "SHA256";
}

// The slot in HmacKey::keyed_. RS values would also land in slot 0, so Sign() checks the family
// before it asks for the index.
size_t hmacIndex(Alg alg) {
  switch (alg) {
    case Alg::kHS384:
      return 1;
    case Alg::kHS512:
      return 2;
    default:
      return 0;
  }
}

using MdCtx = core::openssl::MdCtxPtr;

const unsigned char* bytesOf(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

core::Result<boost::json::object> decodeJsonSegment(std::string_view segment, const char* what) {
  auto raw = core::Base64Decode(segment, core::B64::kUrlRaw);
  if (!raw) return core::Failf("token is malformed: could not base64 decode {}: {}", what, raw.error().text);
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()), ec);
  // Valid JSON that is not an object, such as an array or a number, gets the same error as broken
  // JSON.
  if (ec || !v.is_object()) return core::Failf("token is malformed: could not JSON decode {}", what);
  return std::move(v.get_object());
}

}  // namespace

// The match is exact and case-sensitive: "none" and "hs256" both give nullopt.
std::optional<Alg> AlgFromName(std::string_view name) {
  static constexpr std::pair<std::string_view, Alg> kAlgs[] = {
      {"HS256", Alg::kHS256}, {"HS384", Alg::kHS384}, {"HS512", Alg::kHS512},
      {"RS256", Alg::kRS256}, {"RS384", Alg::kRS384}, {"RS512", Alg::kRS512}};
  for (const auto& [n, a] : kAlgs) {
    if (n == name) return a;
  }
  return std::nullopt;
}

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::kHS256:
      return "HS256";
    case Alg::kHS384:
      return "HS384";
    case Alg::kHS512:
      return "HS512";
    case Alg::kRS256:
      return "RS256";
    case Alg::kRS384:
      return "RS384";
    case Alg::kRS512:
      return "RS512";
  }
  return "";
}

// ---- HMAC ------------------------------------------------------------------

core::Result<HmacKey> HmacKey::New(std::string_view secret) {
  // With an empty secret anyone could compute the signatures, so no key is built.
  if (secret.empty()) return core::Fail("HMAC key is empty");
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return core::Fail(opensslError("fetch HMAC"));
  HmacKey key;
  static constexpr Alg kFamily[] = {Alg::kHS256, Alg::kHS384, Alg::kHS512};
  for (Alg alg : kFamily) {
    core::openssl::MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
    // A size of 0 lets OpenSSL measure the string itself. The cast only satisfies the parameter's
    // type; the name is read, not written.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digestName(alg)), 0),
        OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx.get(), bytesOf(secret), secret.size(), params) != 1) {
      EVP_MAC_free(mac);
      return core::Fail(opensslError("init HMAC"));
    }
    key.keyed_[hmacIndex(alg)] = std::move(ctx);
  }
  EVP_MAC_free(mac);  // each context holds its own reference
  return key;
}

core::Result<std::string> HmacKey::Sign(Alg alg, std::string_view data) const {
  if (!IsHmac(alg)) return core::Failf("{} is not an HMAC algorithm", AlgName(alg));
  // Update and final change a context, so they run on a duplicate and the stored one stays as it
  // was right after keying.
  core::openssl::MacCtxPtr ctx(EVP_MAC_CTX_dup(keyed_[hmacIndex(alg)].get()));
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t outLen = 0;
  if (!ctx || EVP_MAC_update(ctx.get(), bytesOf(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &outLen, sizeof out) != 1) {
    return core::Fail(opensslError("HMAC"));
  }
  // These are raw bytes, 32 for HS256 and 64 for HS512; Compact() does the base64url step.
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

// Recomputes the signature and compares it in constant time, since stopping at the first different
// byte would reveal through timing how much of a guess was right. An RS algorithm or an OpenSSL
// failure leaves no expected value and gives false.
bool HmacKey::Verify(Alg alg, std::string_view data, std::string_view signature) const {
  auto expected = Sign(alg, data);
  return expected && core::ConstantTimeEqual(*expected, signature);
}

// ---- RSA -------------------------------------------------------------------

core::Result<RsaKey> RsaKey::Generate(unsigned bits) {
  RsaKey key;
  key.private_.reset(EVP_RSA_gen(bits));
  if (!key.private_) return core::Fail(opensslError("RSA key generation"));
  // Encoding the public part to DER and decoding it again yields a key object without the private
  // numbers. i2d_PUBKEY allocates the buffer because `der` starts as null.
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key.private_.get(), &der);
  if (len <= 0) return core::Fail(opensslError("encode RSA public key"));
  // d2i_PUBKEY moves the pointer it is given, so it gets a copy and `der` still marks the start of
  // the buffer to free.
  const unsigned char* p = der;
  key.public_.reset(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  if (!key.public_) return core::Fail(opensslError("decode RSA public key"));
  return key;
}

core::Result<std::string> RsaKey::Sign(Alg alg, std::string_view data) const {
  if (!IsRsa(alg)) return core::Failf("{} is not an RSA algorithm", AlgName(alg));
  MdCtx md(EVP_MD_CTX_new());
  size_t len = 0;
  // PKCS#1 v1.5 is the default padding of an RSA signing context.
  if (!md ||
      EVP_DigestSignInit_ex(md.get(), nullptr, digestName(alg), nullptr, nullptr, private_.get(),
                            nullptr) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytesOf(data), data.size()) != 1) {
    return core::Fail(opensslError("RSA sign"));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytesOf(data),
                     data.size()) != 1) {
    return core::Fail(opensslError("RSA sign"));
  }
  sig.resize(len);
  return sig;
}

bool RsaKey::Verify(Alg alg, std::string_view data, std::string_view signature) const {
  if (!IsRsa(alg)) return false;
  MdCtx md(EVP_MD_CTX_new());
  // Each call must return exactly 1: OpenSSL can report errors as negative numbers, which would
  // count as true in a plain test.
  bool ok = md &&
            EVP_DigestVerifyInit_ex(md.get(), nullptr, digestName(alg), nullptr, nullptr,
                                    public_.get(), nullptr) == 1 &&
            EVP_DigestVerify(md.get(), bytesOf(signature), signature.size(), bytesOf(data),
                             data.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

// ---- compact form ----------------------------------------------------------

std::string EncodeSegment(std::string_view bytes) {
  return core::Base64Encode(bytes, core::B64::kUrlRaw);
}

std::string SigningInput(std::string_view headerJson, std::string_view payloadJson) {
  std::string out = EncodeSegment(headerJson);
  out += '.';
  out += EncodeSegment(payloadJson);
  return out;
}

// Takes the same text that was signed, by value so that a caller can move it in, and the raw
// signature bytes.
std::string Compact(std::string signingInput, std::string_view signature) {
  signingInput += '.';
  signingInput += EncodeSegment(signature);
  return signingInput;
}

core::Result<Parsed> Parse(std::string_view token) {
  // Checked before any decoding, so the length limit also bounds the work spent on a hostile or
  // broken text.
  if (token.size() > kMaxTokenSize) return core::Fail("token is malformed: token is too long");
  size_t dot1 = token.find('.');
  // With no dot at all, dot2 becomes npos too, so the next test covers none, one and more than two
  // dots. For "a.b.c", dot1 is 1 and dot2 is 3: the payload is the one character at 2 and the
  // signature starts at 4.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return core::Fail("token is malformed: token contains an invalid number of segments");
  }
  Parsed out;
  auto header = decodeJsonSegment(token.substr(0, dot1), "header");
  if (!header) return std::unexpected(header.error());
  auto payload = decodeJsonSegment(token.substr(dot1 + 1, dot2 - dot1 - 1), "claim");
  if (!payload) return std::unexpected(payload.error());
  auto sig = core::Base64Decode(token.substr(dot2 + 1), core::B64::kUrlRaw);
  if (!sig) {
    return core::Failf("token is malformed: could not base64 decode signature: {}",
                       sig.error().text);
  }
  out.header = std::move(*header);
  out.payload = std::move(*payload);
  // Cut from the token as received, not encoded anew, because the signature covers those exact
  // characters. It is a view, so the token's text must outlive the result.
  out.signingInput = token.substr(0, dot2);
  out.signature.assign(sig->begin(), sig->end());
  // A missing or non-string "alg" is no error here; the name stays empty, and AlgFromName() has no
  // match for that.
  if (const auto* alg = out.header.if_contains("alg"); alg && alg->is_string()) {
    out.alg = std::string(alg->get_string());
  }
  return out;
}

core::Result<std::optional<core::Time>> NumericDate(const boost::json::object& claims,
                                                    std::string_view key) {
  const boost::json::value* v = claims.if_contains(key);
  if (v == nullptr || v->is_null()) return std::optional<core::Time>();
  auto bad = [key] { return core::Failf("invalid type for claim \"{}\"", key); };
  if (v->is_int64()) return core::Time{v->get_int64(), 0};
  if (v->is_uint64()) {
    // The parser stores an integer as int64 when it fits, so a parsed uint64 is beyond the limit
    // and is refused. A smaller one can only come from an object built in code.
    if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    return core::Time{static_cast<int64_t>(v->get_uint64()), 0};
  }
  if (v->is_double()) {
    double d = v->get_double();
    // Keep well inside int64 so the conversion below is defined.
    if (!std::isfinite(d) || std::fabs(d) >= 9.0e18) return bad();
    // Rounding down keeps the nanoseconds from going negative before 1970: -1.25 becomes second -2
    // plus 750,000,000 ns.
    double whole = std::floor(d);
    auto sec = static_cast<int64_t>(whole);
    auto nsec = static_cast<int64_t>(std::llround((d - whole) * 1e9));
    // Rounding the fraction can reach a whole second: 1.9999999999 gives 1,000,000,000 ns, which
    // is carried over to second 2 and 0 ns.
    if (nsec >= 1'000'000'000) {
      ++sec;
      nsec -= 1'000'000'000;
    }
    return core::Time{sec, static_cast<int32_t>(nsec)};
  }
  return bad();
}

core::Status CheckTimes(std::optional<core::Time> exp, std::optional<core::Time> nbf,
                        core::Time now) {
  // At exp = 100 a token passes at 99 and is expired at 100, while nbf = 100 already passes at
  // 100. An absent claim is not checked, so a caller that requires "exp" must test for it. A token
  // that fails both is reported as expired.
  if (exp && !(now < *exp)) return core::Fail("token has invalid claims: token is expired");
  if (nbf && now < *nbf) return core::Fail("token has invalid claims: token is not valid yet");
  return {};
}

}  // namespace services::jwt
