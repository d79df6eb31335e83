#include "services/auth_service.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/log.h"
#include "core/uuid.h"

namespace services {

namespace {

constexpr std::string_view kAdminRole = "system_admin";

bool hasRole(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

core::Time after(core::Time t, core::Duration d) { return core::Time::FromUnixNano(t.UnixNano() + d.count()); }

}  // namespace

core::AppError ErrInvalidCredentials() {
  return {kCodeInvalidCredentials, "Invalid username or password", 401};
}
core::AppError ErrAccountLocked(core::Time until) {
  return {kCodeAccountLocked, "Try again after " + core::FormatRFC3339(until), 423};
}
core::AppError ErrAccountInactive() { return {kCodeAccountInactive, "Account is inactive", 403}; }
core::AppError ErrRoleNotAllowed() {
  return {kCodeRoleNotAllowed, "Only system administrators can sign in", 403};
}
core::AppError ErrTokenInvalid() { return {kCodeTokenInvalid, "Invalid or expired token", 401}; }
core::AppError ErrSessionRevoked() { return {kCodeSessionRevoked, "Session has been revoked", 401}; }

AuthService::AuthService(std::shared_ptr<db::Postgres> db, const TokenService& tokens,
                         const PasswordService& passwords, const config::SecurityConfig& securityCfg)
    : db_(std::move(db)), tokens_(tokens), passwords_(passwords), cfg_(securityCfg) {}

boost::asio::awaitable<core::Result<LoginResult>> AuthService::Login(
    std::string clientIP, std::string userAgent, std::string username, std::string password,
    std::string totpCode, bool rememberMe) {
  (void)totpCode;
  auto found = co_await getUserByUsername(username);
  if (!found) {
    if (core::Is(found.error(), core::kErrNoRows)) {
      co_await logLoginAttempt(std::nullopt, username, clientIP, userAgent, false, "user_not_found");
      co_return std::unexpected(ErrInvalidCredentials().ToError());
    }
    co_return std::unexpected(found.error());
  }
  models::User user = std::move(*found);

  if (user.Status == "locked") {
    if (user.LockedUntil && *user.LockedUntil > core::Time::Now()) {
      co_await logLoginAttempt(user.ID, username, clientIP, userAgent, false, "account_locked");
      co_return std::unexpected(ErrAccountLocked(*user.LockedUntil).ToError());
    }
    // The lock has run out: this attempt goes ahead as on an active account.
    user.Status = "active";
  }
  if (user.Status != "active") {
    co_await logLoginAttempt(user.ID, username, clientIP, userAgent, false, "account_inactive");
    co_return std::unexpected(ErrAccountInactive().ToError());
  }

  // Argon2id takes ~0.1 s of CPU: never on an I/O thread.
  auto verified = co_await passwords_.VerifyPasswordAsync(std::move(password), user.PasswordHash);
  if (!verified) {
    if (auto st = co_await incrementFailedAttempts(user.ID); !st)
      logx::Printf("count failed login of {}: {}", user.ID, st.error().text);
    co_await logLoginAttempt(user.ID, username, clientIP, userAgent, false, "invalid_password");
    co_return std::unexpected(ErrInvalidCredentials().ToError());
  }

  auto roles = co_await getUserRoles(user.ID);
  if (!roles) co_return std::unexpected(roles.error());
  if (!hasRole(*roles, kAdminRole)) {
    co_await logLoginAttempt(user.ID, username, clientIP, userAgent, false, "role_not_allowed");
    co_return std::unexpected(ErrRoleNotAllowed().ToError());
  }

  // Bookkeeping writes never stop a login.
  (void)co_await resetFailedAttempts(user.ID);
  (void)co_await updateLastLogin(user.ID);

  auto pair = issuePair(user, *roles);
  if (!pair) co_return std::unexpected(pair.error());

  if (auto st = co_await createSession(user.ID, pair->SessionID, pair->RefreshToken, clientIP,
                                       userAgent, rememberMe);
      !st) {
    // The sign-in stands; the refresh token will simply not be accepted.
    logx::Printf("create session for {}: {}", user.ID, st.error().text);
  }

  co_await logLoginAttempt(user.ID, username, clientIP, userAgent, true, "");
  user.Role = std::string(kAdminRole);
  co_return LoginResult{std::move(*pair), std::move(user)};
}

boost::asio::awaitable<core::Result<TokenPair>> AuthService::RefreshToken(std::string refreshToken,
                                                                          std::string clientIP,
                                                                          std::string userAgent) {
  auto sid = tokens_.ExtractSessionID(refreshToken);
  if (!sid) co_return std::unexpected(ErrTokenInvalid().ToError());

  auto session = co_await getSession(*sid);
  if (!session) co_return std::unexpected(ErrTokenInvalid().ToError());
  if (session->RevokedAt) co_return std::unexpected(ErrSessionRevoked().ToError());
  if (session->ExpiresAt < core::Time::Now()) co_return std::unexpected(ErrTokenInvalid().ToError());
  if (!core::ConstantTimeEqual(TokenService::HashToken(refreshToken), session->RefreshToken))
    co_return std::unexpected(ErrTokenInvalid().ToError());

  auto user = co_await getUserByID(session->UserID);
  if (!user) co_return std::unexpected(user.error());
  if (user->Status != "active") co_return std::unexpected(ErrAccountInactive().ToError());

  auto roles = co_await getUserRoles(user->ID);
  if (!roles) co_return std::unexpected(roles.error());
  if (!hasRole(*roles, kAdminRole)) {
    (void)co_await RevokeSession(session->ID);
    co_return std::unexpected(ErrRoleNotAllowed().ToError());
  }

  auto pair = issuePair(*user, *roles);
  if (!pair) co_return std::unexpected(pair.error());

  // Revoking only a still-live row makes each refresh token single-use even
  // when two requests present it at the same moment: only one of them wins.
  auto revoked = co_await RevokeSession(session->ID);
  if (!revoked) co_return std::unexpected(revoked.error());
  if (!*revoked) co_return std::unexpected(ErrSessionRevoked().ToError());

  auto st = co_await createSession(user->ID, pair->SessionID, pair->RefreshToken, clientIP,
                                   userAgent, false);
  if (!st) co_return std::unexpected(st.error());
  co_return std::move(*pair);
}

boost::asio::awaitable<core::Status> AuthService::LogoutAll(std::string userID,
                                                            std::string keepSessionID) {
  auto id = core::CanonicalUUID(userID);
  if (!id) co_return core::Fail("invalid user id");
  // A kept id that is not a UUID names no session, so nothing is kept.
  std::optional<std::string> keep = core::CanonicalUUID(keepSessionID);
  auto res = co_await db_->pool().Exec(
      "UPDATE user_sessions SET revoked_at = NOW() WHERE user_id = $1::uuid AND revoked_at IS NULL "
      "AND ($2::uuid IS NULL OR id <> $2::uuid)",
      *id, keep);
  if (!res) co_return core::FailWrap("revoke sessions: ", res.error());
  co_return core::Status{};
}

boost::asio::awaitable<core::Result<bool>> AuthService::RevokeSession(std::string sessionID) {
  auto id = core::CanonicalUUID(sessionID);
  if (!id) co_return false;
  auto res = co_await db_->pool().Exec(
      "UPDATE user_sessions SET revoked_at = NOW() WHERE id = $1::uuid AND revoked_at IS NULL", *id);
  if (!res) co_return core::FailWrap("revoke session: ", res.error());
  co_return *res > 0;
}

boost::asio::awaitable<core::Result<models::User>> AuthService::getUser(std::string_view where,
                                                                        std::string key) {
  std::string sql =
      fmt::format("SELECT {} FROM user_account {}", models::UserSignInColumns::kList, where);
  auto row = co_await db_->pool().QueryRow(sql, key);
  if (!row) co_return std::unexpected(row.error());
  co_return models::ReadSignInUser(*row);
}

boost::asio::awaitable<core::Result<models::User>> AuthService::getUserByUsername(std::string username) {
  co_return co_await getUser("WHERE username = $1 AND deleted_at IS NULL", std::move(username));
}

boost::asio::awaitable<core::Result<models::User>> AuthService::getUserByID(std::string id) {
  auto canonical = core::CanonicalUUID(id);
  if (!canonical) co_return core::Fail("invalid user id");
  co_return co_await getUser("WHERE id = $1::uuid AND deleted_at IS NULL", std::move(*canonical));
}

boost::asio::awaitable<core::Result<std::vector<std::string>>> AuthService::getUserRoles(
    std::string userID) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM role r JOIN user_account u ON u.role_id = r.id WHERE u.id = $1::uuid",
      models::RoleNameColumns::kList);
  auto rows = co_await db_->pool().Query(kSelect, userID);
  if (!rows) co_return core::FailWrap("read roles: ", rows.error());
  co_return db::ReadAll(*rows, models::ReadRoleName);
}

boost::asio::awaitable<core::Status> AuthService::incrementFailedAttempts(std::string userID) {
  // One statement reads and writes the row, so concurrent failures each
  // count once; the lock time comes from the database clock. Every SET
  // expression sees the old row, hence "+ 1" in the conditions.
  double lockoutMinutes =
      std::chrono::duration<double, std::ratio<60>>(cfg_.LockoutDuration).count();
  auto res = co_await db_->pool().Exec(
      "UPDATE user_account SET failed_login_attempts = failed_login_attempts + 1, "
      "locked_until = CASE WHEN failed_login_attempts + 1 >= $2::bigint "
      "THEN NOW() + $3::double precision * interval '1 minute' ELSE locked_until END, "
      "status = CASE WHEN failed_login_attempts + 1 >= $2::bigint "
      "THEN 'locked'::user_status ELSE status END, "
      "updated_at = NOW() WHERE id = $1::uuid",
      userID, cfg_.MaxLoginAttempts, lockoutMinutes);
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> AuthService::resetFailedAttempts(std::string userID) {
  // A lock that ran out is lifted for good here; other statuses (suspended,
  // inactive, ...) are not ours to change.
  auto res = co_await db_->pool().Exec(
      "UPDATE user_account SET failed_login_attempts = 0, locked_until = NULL, "
      "status = CASE WHEN status = 'locked' THEN 'active'::user_status ELSE status END, "
      "updated_at = NOW() WHERE id = $1::uuid",
      userID);
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> AuthService::updateLastLogin(std::string userID) {
  auto res = co_await db_->pool().Exec(
      "UPDATE user_account SET last_login_at = NOW(), updated_at = NOW() WHERE id = $1::uuid", userID);
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> AuthService::createSession(std::string userID,
                                                                std::string sessionID,
                                                                std::string refreshToken,
                                                                std::string clientIP,
                                                                std::string userAgent,
                                                                bool rememberMe) {
  core::Duration lifetime = rememberMe ? cfg_.SessionMaxAge : cfg_.JWTRefreshExpiry;
  core::Time expiresAt = after(core::Time::Now(), lifetime);
  auto res = co_await db_->pool().Exec(
      "INSERT INTO user_sessions (id, user_id, refresh_token, ip_address, user_agent, expires_at, "
      "created_at, last_used_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::timestamptz, NOW(), NOW())",
      sessionID, userID, TokenService::HashToken(refreshToken), clientIP, userAgent, expiresAt);
  if (!res) co_return core::FailWrap("insert session: ", res.error());
  co_return core::Status{};
}

boost::asio::awaitable<core::Result<UserSession>> AuthService::getSession(std::string sessionID) {
  auto id = core::CanonicalUUID(sessionID);
  if (!id) co_return core::Fail("invalid session id");
  static const std::string kSelect =
      fmt::format("SELECT {} FROM user_sessions WHERE id = $1::uuid", models::UserSessionColumns::kList);
  auto row = co_await db_->pool().QueryRow(kSelect, *id);
  if (!row) co_return std::unexpected(row.error());
  co_return models::ReadUserSession(*row);
}

boost::asio::awaitable<void> AuthService::logLoginAttempt(std::optional<std::string> userID,
                                                          std::string username, std::string clientIP,
                                                          std::string userAgent, bool success,
                                                          std::string reason) {
  auto res = co_await db_->pool().Exec(
      "INSERT INTO login_audit (id, user_id, username, ip_address, user_agent, success, "
      "failure_reason, created_at) VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, NOW())",
      core::NewUUID(), userID, username, clientIP, userAgent, success, reason);
  if (!res) logx::Printf("record login attempt: {}", res.error().text);
}

core::Result<TokenPair> AuthService::issuePair(const models::User& u,
                                               const std::vector<std::string>& roles) const {
  return tokens_.GenerateTokenPair(u.ID, u.Username, u.Email.value_or(""), u.TOTPEnabled, roles);
}

}  // namespace services
