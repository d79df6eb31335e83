/*
 * Issues and checks the two tokens of a login session. The access token is a JWT signed with HMAC,
 * while the refresh token is a random part, a dot and a JWT signed with RSA. GenerateTokenPair
 * makes one session id and puts it in both tokens as "sid", which ties them together. On the way
 * back, the algorithm family and the signature are checked before the claims are used, and the
 * validity times after that. ExtractSessionID does not judge the random part; HashToken gives the
 * digest used to compare the whole text.
 */
#include "services/token_service.h"

#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

#include "core/encoding.h"
#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"

namespace services {
namespace {

// The header is fixed text that goes into the signed input, so the algorithm it names has to match
// the one passed to Sign. The same holds for the refresh header.
constexpr std::string_view kAccessHeader = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kRefreshHeader = R"({"alg":"RS256","typ":"JWT"})";
constexpr unsigned kRsaBits = 2048;
constexpr size_t kRefreshRandomBytes = 32;

// Whole Unix seconds of t + d, rounded down like the truncation of a time to
// the second.
int64_t unixSecondsAfter(core::Time t, core::Duration d) {
  // Works in 128 bits because nanoseconds since 1970 overflow a signed 64-bit number in the year
  // 2262, which a long duration could reach.
  __int128 ns = static_cast<__int128>(t.sec) * 1'000'000'000 + t.nsec + d.count();
  __int128 sec = ns / 1'000'000'000;
  // Integer division rounds toward zero, so negative times need one more step down: -1,500,000,000
  // ns divides to -1 with a remainder of -500,000,000, and the result becomes -2.
  if (ns % 1'000'000'000 < 0) --sec;
  return static_cast<int64_t>(sec);
}

// A missing or null claim counts as success and leaves out untouched, so the field keeps its
// default. Only a value of another JSON type is an error.
core::Status readString(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return core::Failf("invalid type for claim \"{}\"", key);
  out = std::string(v->get_string());
  return {};
}

// Reads the access token's payload; a known key with a value of the wrong
// JSON type makes the token unusable.
core::Result<TokenClaims> mapClaims(const boost::json::object& o,
                                    std::optional<core::Time>& exp,
                                    std::optional<core::Time>& nbf) {
  TokenClaims c;
  // The pointers refer to fields of the local c, so the table is only good within this function.
  const std::pair<std::string_view, std::string*> strings[] = {
      {"user_id", &c.UserID}, {"username", &c.Username}, {"email", &c.Email},
      {"sid", &c.SessionID},  {"iss", &c.Issuer},        {"sub", &c.Subject},
      {"jti", &c.ID}};
  for (const auto& [key, field] : strings) {
    if (auto st = readString(o, key, *field); !st) return std::unexpected(st.error());
  }
  if (const auto* v = o.if_contains("roles"); v && !v->is_null()) {
    if (!v->is_array()) return core::Fail("invalid type for claim \"roles\"");
    for (const auto& r : v->get_array()) {
      if (r.is_null()) {
        // A null entry becomes an empty role name instead of being skipped, so the list keeps its
        // length and positions.
        c.Roles.emplace_back();
      } else if (r.is_string()) {
        c.Roles.emplace_back(r.get_string());
      } else {
        return core::Fail("invalid type for claim \"roles\"");
      }
    }
  }
  if (const auto* v = o.if_contains("totp_verified"); v && !v->is_null()) {
    if (!v->is_bool()) return core::Fail("invalid type for claim \"totp_verified\"");
    c.TOTPVerified = v->get_bool();
  }
  // Not kept, but a malformed audience still marks a malformed token.
  if (const auto* v = o.if_contains("aud"); v && !v->is_null() && !v->is_string()) {
    // An audience may be one string, which the condition above lets pass, or an array made up of
    // strings. An empty array passes too.
    bool ok = v->is_array();
    if (ok) {
      for (const auto& a : v->get_array()) ok = ok && a.is_string();
    }
    if (!ok) return core::Fail("invalid type for claim \"aud\"");
  }
  auto e = jwt::NumericDate(o, "exp");
  if (!e) return std::unexpected(e.error());
  auto n = jwt::NumericDate(o, "nbf");
  if (!n) return std::unexpected(n.error());
  auto i = jwt::NumericDate(o, "iat");
  if (!i) return std::unexpected(i.error());
  // The caller gets the parsed times for its validity check, while the claims below keep only
  // whole seconds. An absent date leaves its claim field at the default and its optional empty.
  exp = *e;
  nbf = *n;
  if (*e) c.ExpiresAt = (*e)->sec;
  if (*n) c.NotBefore = (*n)->sec;
  if (*i) c.IssuedAt = (*i)->sec;
  return c;
}

}  // namespace

// The pair also carries the session id, which is left out of this object.
boost::json::object ToJson(const TokenPair& p) {
  boost::json::object o;
  o["access_token"] = p.AccessToken;
  o["refresh_token"] = p.RefreshToken;
  o["token_type"] = p.TokenType;
  o["expires_in"] = p.ExpiresIn;
  return o;
}

TokenService::TokenService(jwt::HmacKey hmac, jwt::RsaKey rsa, std::string issuer,
                           core::Duration accessExp, core::Duration refreshExp)
    : secret_(std::move(hmac)),
      keyPair_(std::move(rsa)),
      issuer_(std::move(issuer)),
      accessExp_(accessExp),
      refreshExp_(refreshExp) {}

core::Result<std::unique_ptr<TokenService>> TokenService::NewTokenService(
    std::string secret, std::string issuer, core::Duration accessExp, core::Duration refreshExp) {
  // Refuses an empty secret: it would sign tokens anyone can forge.
  auto hmac = jwt::HmacKey::New(secret);
  if (!hmac) return core::FailWrap("JWT secret: ", hmac.error());
  // The RSA key pair is generated here and held only by this object, so a refresh token verifies
  // only on the service instance that signed it. The HMAC key, by contrast, comes from the secret
  // passed in.
  auto rsa = jwt::RsaKey::Generate(kRsaBits);
  if (!rsa) return core::FailWrap("generate RSA key: ", rsa.error());
  return std::unique_ptr<TokenService>(new TokenService(
      std::move(*hmac), std::move(*rsa), std::move(issuer), accessExp, refreshExp));
}

core::Result<TokenPair> TokenService::GenerateTokenPair(std::string_view userID,
                                                        std::string_view username,
                                                        std::string_view email, bool totpVerified,
                                                        const std::vector<std::string>& roles) const {
  // Both generators take the id as a view, so it may be moved into the result only after both have
  // run.
  std::string sessionID = core::NewUUID();
  auto access = generateAccessToken(userID, username, email, totpVerified, roles, sessionID);
  if (!access) return core::FailWrap("generate access token: ", access.error());
  auto refresh = generateRefreshToken(userID, sessionID);
  if (!refresh) return core::FailWrap("generate refresh token: ", refresh.error());
  // The lifetime is cut to whole seconds, so an accessExp_ of 1500 ms is reported as 1.
  return TokenPair{std::move(*access), std::move(*refresh), "Bearer",
                   std::chrono::duration_cast<std::chrono::seconds>(accessExp_).count(),
                   std::move(sessionID)};
}

core::Result<std::string> TokenService::generateAccessToken(
    std::string_view userID, std::string_view username, std::string_view email, bool totpVerified,
    const std::vector<std::string>& roles, std::string_view sessionID) const {
  core::Time now = core::Time::Now();
  boost::json::object claims;
  claims["user_id"] = userID;
  claims["username"] = username;
  if (!email.empty()) claims["email"] = email;
  // No roles are written as null, not as an empty array; mapClaims accepts null and leaves the
  // list empty.
  if (roles.empty()) {
    claims["roles"] = nullptr;
  } else {
    boost::json::array list;
    for (const auto& r : roles) list.emplace_back(r);
    claims["roles"] = std::move(list);
  }
  claims["sid"] = sessionID;
  claims["totp_verified"] = totpVerified;
  // Registered claims are left out when empty.
  if (!issuer_.empty()) claims["iss"] = issuer_;
  if (!userID.empty()) claims["sub"] = userID;
  // All three times derive from one clock reading, so they agree with each other: at second 1000.7
  // with a lifetime of 900 s, iat and nbf are 1000 and exp is 1900.
  claims["exp"] = unixSecondsAfter(now, accessExp_);
  claims["nbf"] = unixSecondsAfter(now, {});
  claims["iat"] = unixSecondsAfter(now, {});
  claims["jti"] = core::NewUUID();

  std::string input = jwt::SigningInput(kAccessHeader, json::Serialize(claims));
  // The signature covers exactly this text, so the input must go into the compact form unchanged.
  auto sig = secret_.Sign(jwt::Alg::kHS256, input);
  if (!sig) return std::unexpected(sig.error());
  return jwt::Compact(std::move(input), *sig);
}

core::Result<std::string> TokenService::generateRefreshToken(std::string_view userID,
                                                             std::string_view sessionID) const {
  std::array<uint8_t, kRefreshRandomBytes> raw{};
  if (auto st = core::RandomBytes(raw); !st) return std::unexpected(st.error());

  core::Time now = core::Time::Now();
  boost::json::object claims;
  claims["exp"] = unixSecondsAfter(now, refreshExp_);
  claims["iat"] = unixSecondsAfter(now, {});
  // Unlike in the access token, iss and sub are written here even when they are empty. There is no
  // nbf claim.
  claims["iss"] = issuer_;
  claims["jti"] = core::NewUUID();
  claims["sid"] = sessionID;
  claims["sub"] = userID;

  std::string input = jwt::SigningInput(kRefreshHeader, json::Serialize(claims));
  auto sig = keyPair_.Sign(jwt::Alg::kRS256, input);
  if (!sig) return std::unexpected(sig.error());
  // The result has the form random.header.payload.signature. The URL-safe Base64 alphabet contains
  // no dot, so the first dot always ends the random part, which extractRefreshToken relies on.
  std::string token = core::Base64Encode(raw, core::B64::kUrl);
  token += '.';
  token += jwt::Compact(std::move(input), *sig);
  return token;
}

core::Result<TokenClaims> TokenService::ValidateAccessToken(std::string_view token) const {
  auto parsed = jwt::Parse(token);
  if (!parsed) return core::FailWrap("invalid token: ", parsed.error());
  if (parsed->alg.empty()) {
    return core::Fail("invalid token: token is unverifiable: signing method (alg) is unspecified");
  }
  auto alg = jwt::AlgFromName(parsed->alg);
  // The algorithm name comes from the token itself, so it is limited to the HMAC family before the
  // secret is used. A token naming RS256, like the JWT inside a refresh token, is refused here.
  if (!alg || !jwt::IsHmac(*alg)) {
    return core::Failf("invalid token: unexpected signing method: {}", parsed->alg);
  }
  // Must come before mapClaims, so that claims are only interpreted once the signature over them
  // has held.
  if (!secret_.Verify(*alg, parsed->signingInput, parsed->signature)) {
    return core::Fail("invalid token: token signature is invalid");
  }
  std::optional<core::Time> exp, nbf;
  auto claims = mapClaims(parsed->payload, exp, nbf);
  if (!claims) return core::FailWrap("invalid token: token is malformed: ", claims.error());
  // Checked last, so an expired token with a bad signature is reported for its signature, not for
  // its age.
  if (auto st = jwt::CheckTimes(exp, nbf, core::Time::Now()); !st) {
    return core::FailWrap("invalid token: ", st.error());
  }
  return claims;
}

// Splits at the first dot only, since the JWT contains dots of its own: "R.h.p.s" gives "R" and
// "h.p.s". Both parts are views into the caller's text, which must outlive them.
core::Result<TokenService::RefreshParts> TokenService::extractRefreshToken(std::string_view token) {
  size_t dot = token.find('.');
  if (dot == std::string_view::npos) return core::Fail("invalid refresh token format");
  return RefreshParts{token.substr(0, dot), token.substr(dot + 1)};
}

core::Result<std::string> TokenService::ExtractSessionID(std::string_view refreshToken) const {
  auto parts = extractRefreshToken(refreshToken);
  if (!parts) return std::unexpected(parts.error());
  // The random part is checked later, against the stored hash of the whole text.
  auto invalid = [] { return core::Fail("invalid refresh token"); };
  auto parsed = jwt::Parse(parts->jwt);
  if (!parsed) return invalid();
  auto alg = jwt::AlgFromName(parsed->alg);
  if (!alg || !jwt::IsRsa(*alg)) return invalid();
  if (!keyPair_.Verify(*alg, parsed->signingInput, parsed->signature)) return invalid();
  auto exp = jwt::NumericDate(parsed->payload, "exp");
  auto nbf = jwt::NumericDate(parsed->payload, "nbf");
  // A date claim that is malformed is refused like an expired one. Refresh tokens made here have
  // no nbf, so that optional is empty for them.
  if (!exp || !nbf || !jwt::CheckTimes(*exp, *nbf, core::Time::Now())) return invalid();

  const boost::json::value* sid = parsed->payload.if_contains("sid");
  // Gets its own message, because the token is genuine and current by now and merely lacks a
  // usable session id.
  if (sid == nullptr || !sid->is_string()) return core::Fail("session ID not found");
  return std::string(sid->get_string());
}

// Unsalted, so the same text always gives the same result and can be compared with a stored hash.
// For a refresh token, pass the whole text: the digest then also covers the random part, which
// ExtractSessionID leaves unchecked.
std::string TokenService::HashToken(std::string_view token) {
  return core::Base64Encode(core::Sha256(token), core::B64::kUrl);
}

}  // namespace services
