#pragma once
// The compact form of JSON Web Tokens: base64url (no padding) of the header
// JSON, ".", of the payload JSON, ".", of the signature. Signatures are HMAC
// (HS256/384/512) or RSASSA-PKCS1-v1_5 (RS256/384/512). Only the pieces the
// token service needs: no "aud", no "crit", no other algorithms.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include "core/error.h"
#include "core/openssl.h"
#include "core/time.h"

namespace services::jwt {

enum class Alg { kHS256, kHS384, kHS512, kRS256, kRS384, kRS512 };

std::optional<Alg> AlgFromName(std::string_view name);
std::string_view AlgName(Alg alg);
inline bool IsHmac(Alg a) { return a == Alg::kHS256 || a == Alg::kHS384 || a == Alg::kHS512; }
inline bool IsRsa(Alg a) { return !IsHmac(a); }

// HMAC under one secret. The key schedule is computed once per digest; each
// signature works on a copy of the keyed context, so one HmacKey can be used
// from any number of threads.
class HmacKey {
 public:
  static core::Result<HmacKey> New(std::string_view secret);
  // alg must be one of the HS family.
  core::Result<std::string> Sign(Alg alg, std::string_view data) const;
  bool Verify(Alg alg, std::string_view data, std::string_view signature) const;

 private:
  std::array<core::openssl::MacCtxPtr, 3> keyed_;
};

// An RSA key pair; the public half is kept as its own key object.
class RsaKey {
 public:
  static core::Result<RsaKey> Generate(unsigned bits);
  // alg must be one of the RS family.
  core::Result<std::string> Sign(Alg alg, std::string_view data) const;
  bool Verify(Alg alg, std::string_view data, std::string_view signature) const;

 private:
  core::openssl::PkeyPtr private_;
  core::openssl::PkeyPtr public_;
};

std::string EncodeSegment(std::string_view bytes);

// "<b64(header)>.<b64(payload)>" followed by "." and the base64url signature.
std::string SigningInput(std::string_view headerJson, std::string_view payloadJson);
std::string Compact(std::string signingInput, std::string_view signature);

// Longest token text accepted; real tokens are a few hundred bytes.
inline constexpr size_t kMaxTokenSize = 16 * 1024;

struct Parsed {
  boost::json::object header;
  boost::json::object payload;
  std::string_view signingInput;  // points into the parsed text
  std::string signature;
  std::string alg;  // the header's "alg"; empty when it is missing or not a string
};

// Splits and decodes a compact token without checking its signature. Errors
// read "token is malformed: ...".
core::Result<Parsed> Parse(std::string_view token);

// A NumericDate claim ("exp", "nbf", "iat"): absent or null gives nullopt;
// a number gives the instant (fractions kept); anything else is an error.
core::Result<std::optional<core::Time>> NumericDate(const boost::json::object& claims,
                                                    std::string_view key);

// "exp" must lie after now, "nbf" must not; no leeway.
core::Status CheckTimes(std::optional<core::Time> exp, std::optional<core::Time> nbf,
                        core::Time now);

}  // namespace services::jwt
