#pragma once
// Access and refresh tokens of a signed-in user. The access token is a JWT
// signed with HMAC-SHA256 under the configured secret. The refresh token is a
// random part, ".", and a JWT signed RS256 under an RSA key made in memory at
// start, so every refresh token dies with the process. Both carry the same
// session id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "services/jwt.h"

namespace services {

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
  std::string TokenType;
  int64_t ExpiresIn = 0;  // access lifetime, whole seconds
  std::string SessionID;  // the "sid" of both tokens; not part of the JSON form
};

// "access_token", "refresh_token", "token_type", "expires_in".
boost::json::object ToJson(const TokenPair& p);

// The access token's payload.
struct TokenClaims {
  std::string UserID;
  std::string Username;
  std::string Email;
  std::vector<std::string> Roles;
  std::string SessionID;
  bool TOTPVerified = false;
  std::string Issuer;
  std::string Subject;
  std::optional<int64_t> ExpiresAt;  // Unix seconds
  std::optional<int64_t> NotBefore;
  std::optional<int64_t> IssuedAt;
  std::string ID;
};

class TokenService {
 public:
  // Generates the RSA key pair (a few hundred milliseconds).
  static core::Result<std::unique_ptr<TokenService>> NewTokenService(std::string secret,
                                                                     std::string issuer,
                                                                     core::Duration accessExp,
                                                                     core::Duration refreshExp);

  core::Result<TokenPair> GenerateTokenPair(std::string_view userID, std::string_view username,
                                            std::string_view email, bool totpVerified,
                                            const std::vector<std::string>& roles) const;
  core::Result<TokenClaims> ValidateAccessToken(std::string_view token) const;
  core::Result<std::string> ExtractSessionID(std::string_view refreshToken) const;

  // SHA-256 of the token text, URL-safe Base64 with padding (44 characters):
  // the only form in which refresh tokens are stored.
  static std::string HashToken(std::string_view token);

 private:
  // Signs hand-made refresh tokens with this instance's key in the unit tests.
  friend class TokenServiceTest;

  struct RefreshParts {
    std::string_view random;
    std::string_view jwt;
  };

  TokenService(jwt::HmacKey hmac, jwt::RsaKey rsa, std::string issuer, core::Duration accessExp,
               core::Duration refreshExp);

  core::Result<std::string> generateAccessToken(std::string_view userID, std::string_view username,
                                                std::string_view email, bool totpVerified,
                                                const std::vector<std::string>& roles,
                                                std::string_view sessionID) const;
  core::Result<std::string> generateRefreshToken(std::string_view userID,
                                                 std::string_view sessionID) const;
  static core::Result<RefreshParts> extractRefreshToken(std::string_view token);

  // All fixed at construction; the key objects are only read afterwards.
  jwt::HmacKey secret_;
  jwt::RsaKey keyPair_;
  std::string issuer_;
  core::Duration accessExp_;
  core::Duration refreshExp_;
};

}  // namespace services
