#pragma once
// Sign-in, token refresh and sign-out of administrators. A login checks the
// account's lock and status, verifies the password on the blocking pool,
// admits only "system_admin" accounts, checks the two-factor code of
// accounts that have one, opens a session row holding the hash of the
// refresh token, and records every attempt in login_audit. Failed logins of
// administrators are counted per account and client network
// (login_failures); reaching the limit locks that network out of that
// account, never the account for everyone.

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
inline constexpr std::string_view kCodeTOTPRequired = "TOTP_REQUIRED";
inline constexpr std::string_view kCodeTOTPInvalid = "TOTP_INVALID";

// Account names are at most 32 bytes (ValidateUsername); a longer one names
// no account and is refused without a lookup.
inline constexpr size_t kMaxSignInNameBytes = 32;
// What login_audit keeps of the typed name and of the User-Agent.
inline constexpr size_t kAuditTextBytes = 256;

core::AppError ErrInvalidCredentials();
// The message names the unlock time.
core::AppError ErrAccountLocked(core::Time until);
core::AppError ErrAccountInactive();
core::AppError ErrRoleNotAllowed();
core::AppError ErrTokenInvalid();
core::AppError ErrSessionRevoked();
core::AppError ErrTOTPRequired();
core::AppError ErrTOTPInvalid();

using models::UserSession;

struct LoginResult {
  TokenPair Tokens;
  models::User User;  // Role is "system_admin"
};

class AuthService {
 public:
  AuthService(std::shared_ptr<db::Postgres> db, const TokenService& tokens,
              const PasswordService& passwords, const config::SecurityConfig& securityCfg);

  // The TOTP code is checked when the account has two-factor sign-in on.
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

  // Removes login_audit rows (and failure counts) older than the configured
  // retention; returns the number of audit rows removed.
  boost::asio::awaitable<core::Result<int64_t>> PurgeLoginAudit();
  // PurgeLoginAudit now and then once an hour, for the life of the process;
  // returns at once when the retention is zero (rows are kept for ever).
  boost::asio::awaitable<void> RunLoginAuditRetention();

 private:
  boost::asio::awaitable<core::Result<models::User>> getUserByUsername(std::string username);
  boost::asio::awaitable<core::Result<models::User>> getUserByID(std::string id);
  boost::asio::awaitable<core::Result<models::User>> getUser(std::string_view where, std::string key);
  boost::asio::awaitable<core::Result<std::vector<std::string>>> getUserRoles(std::string userID);
  // The end of the client network's lock on the account, when it has one.
  boost::asio::awaitable<core::Result<std::optional<core::Time>>> getClientLock(std::string userID,
                                                                               std::string client);
  boost::asio::awaitable<core::Status> incrementFailedAttempts(std::string userID, std::string client);
  boost::asio::awaitable<core::Status> resetFailedAttempts(std::string userID, std::string client);
  // Takes the time step of an accepted code for the account: false when
  // that step (or a later one) was used already.
  boost::asio::awaitable<core::Result<bool>> claimTOTPStep(std::string userID, int64_t step);
  boost::asio::awaitable<core::Status> updateLastLogin(std::string userID);
  // Opens the session named by the refresh token's "sid", storing the token's hash.
  boost::asio::awaitable<core::Status> createSession(std::string userID, std::string sessionID,
                                                     std::string refreshToken,
                                                     std::string clientIP, std::string userAgent,
                                                     bool rememberMe, bool totpVerified);
  boost::asio::awaitable<core::Result<UserSession>> getSession(std::string sessionID);
  boost::asio::awaitable<void> logLoginAttempt(std::optional<std::string> userID,
                                               std::string username, std::string clientIP,
                                               std::string userAgent, bool success,
                                               std::string reason);
  core::Result<TokenPair> issuePair(const models::User& u, const std::vector<std::string>& roles,
                                    bool totpVerified) const;

  std::shared_ptr<db::Postgres> db_;
  const TokenService& tokens_;
  const PasswordService& passwords_;
  const config::SecurityConfig& cfg_;
  // An Argon2id hash of a random password with the configured settings: an
  // unknown name is checked against it, so it costs what a known one does.
  std::string dummyHash_;
};

}  // namespace services
