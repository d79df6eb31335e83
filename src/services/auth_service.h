#pragma once
// Sign-in, token refresh and sign-out of administrators. A login checks the
// account's lock and status, verifies the password on the blocking pool,
// admits only "system_admin" accounts, opens a session row holding the hash
// of the refresh token, and records every attempt in login_audit. Failed
// logins are counted per account; reaching the limit locks the account.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/security_config.h"
#include "core/app_error.h"
#include "core/error.h"
#include "core/time.h"
#include "db/postgres.h"
#include "models/session.h"
#include "models/user.h"
#include "services/password_service.h"
#include "services/token_service.h"

namespace services {

// The shared errors of the authentication services. Controllers recognise
// them by code (core::Is(e, kCodeInvalidCredentials)).
inline constexpr std::string_view kCodeInvalidCredentials = "INVALID_CREDENTIALS";
inline constexpr std::string_view kCodeAccountLocked = "ACCOUNT_LOCKED";
inline constexpr std::string_view kCodeAccountInactive = "ACCOUNT_INACTIVE";
inline constexpr std::string_view kCodeRoleNotAllowed = "ROLE_NOT_ALLOWED";
inline constexpr std::string_view kCodeTokenInvalid = "TOKEN_INVALID";
inline constexpr std::string_view kCodeSessionRevoked = "SESSION_REVOKED";

core::AppError ErrInvalidCredentials();
// The message names the unlock time.
core::AppError ErrAccountLocked(core::Time until);
core::AppError ErrAccountInactive();
core::AppError ErrRoleNotAllowed();
core::AppError ErrTokenInvalid();
core::AppError ErrSessionRevoked();

using models::UserSession;

struct LoginResult {
  TokenPair Tokens;
  models::User User;  // Role is "system_admin"
};

class AuthService {
 public:
  AuthService(std::shared_ptr<db::Postgres> db, const TokenService& tokens,
              const PasswordService& passwords, const config::SecurityConfig& securityCfg);

  // The TOTP code is accepted and not used.
  boost::asio::awaitable<core::Result<LoginResult>> Login(std::string clientIP, std::string userAgent,
                                                          std::string username, std::string password,
                                                          std::string totpCode, bool rememberMe);
  // Exchanges a refresh token for a new pair and a new session; the
  // presented session is revoked (each refresh token works once).
  boost::asio::awaitable<core::Result<TokenPair>> RefreshToken(std::string refreshToken,
                                                               std::string clientIP,
                                                               std::string userAgent);
  // Revokes every live session of the user except `keepSessionID` (may be empty).
  boost::asio::awaitable<core::Status> LogoutAll(std::string userID, std::string keepSessionID);
  // Sets revoked_at of a live session. Ok(false) when no live session had that id.
  boost::asio::awaitable<core::Result<bool>> RevokeSession(std::string sessionID);

 private:
  boost::asio::awaitable<core::Result<models::User>> getUserByUsername(std::string username);
  boost::asio::awaitable<core::Result<models::User>> getUserByID(std::string id);
  boost::asio::awaitable<core::Result<models::User>> getUser(std::string_view where, std::string key);
  boost::asio::awaitable<core::Result<std::vector<std::string>>> getUserRoles(std::string userID);
  boost::asio::awaitable<core::Status> incrementFailedAttempts(std::string userID);
  boost::asio::awaitable<core::Status> resetFailedAttempts(std::string userID);
  boost::asio::awaitable<core::Status> updateLastLogin(std::string userID);
  // Opens the session named by the refresh token's "sid", storing the token's hash.
  boost::asio::awaitable<core::Status> createSession(std::string userID, std::string sessionID,
                                                     std::string refreshToken,
                                                     std::string clientIP, std::string userAgent,
                                                     bool rememberMe);
  boost::asio::awaitable<core::Result<UserSession>> getSession(std::string sessionID);
  boost::asio::awaitable<void> logLoginAttempt(std::optional<std::string> userID,
                                               std::string username, std::string clientIP,
                                               std::string userAgent, bool success,
                                               std::string reason);
  core::Result<TokenPair> issuePair(const models::User& u, const std::vector<std::string>& roles) const;

  std::shared_ptr<db::Postgres> db_;
  const TokenService& tokens_;
  const PasswordService& passwords_;
  const config::SecurityConfig& cfg_;
};

}  // namespace services
