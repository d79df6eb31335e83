/*
 * Signs administrators in, renews their token pairs, ends sessions, and clears out old audit rows.
 * A sign-in passes the account status, the lock of the client's network, the password, the role
 * and, where enabled, the two-factor code, in that order, before a token pair is issued and its
 * session row written. A refresh finds that row through the token, revokes it and writes a new one
 * under a new pair. The state shared between requests lives in the database, and the races between
 * them are settled there by conditional updates whose affected-row count tells who won.
 */
#include "services/auth_service.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/encoding.h"
#include "core/log.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/client_key.h"
#include "services/totp.h"

namespace services {

namespace {

constexpr std::string_view kAdminRole = "system_admin";

bool hasRole(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// Adds the duration's count as nanoseconds, so one second moves the time by 1,000,000,000.
core::Time after(core::Time t, core::Duration d) { return core::Time::FromUnixNano(t.UnixNano() + d.count()); }

// Used only when the random source fails at start: well formed, with the
// default settings, so that it still costs one full derivation.
constexpr std::string_view kFallbackDummyHash =
    "$argon2id$v=19$m=65536,t=3,p=4$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

// Hashes a random password that is then forgotten, giving Login something to verify against when
// the name is unknown. Made with the service's own settings, it costs the same work as a real
// account's hash. If either the password or the hash cannot be made, the fixed hash takes its
// place and the service still starts.
std::string makeDummyHash(const PasswordService& passwords) {
  auto pw = passwords.GeneratePassword();
  if (pw) {
    auto hash = passwords.HashPassword(*pw);
    // Its 64 MiB work area is not kept for sign-ins that may never come.
    passwords.ReleaseWorkAreas();
    if (hash) return std::move(*hash);
  }
  logx::Printf("sign-in: no dummy password hash could be made; using a fixed one");
  return std::string(kFallbackDummyHash);
}

// Keeps the fraction: 90 seconds give 1.5, which the SQL multiplies by an interval of one minute.
double minutes(core::Duration d) { return std::chrono::duration<double, std::ratio<60>>(d).count(); }

}  // namespace

// Shared by an unknown name and a wrong password, so the answer does not tell the two apart; the
// difference is kept in the audit reason.
core::AppError ErrInvalidCredentials() {
  return {kCodeInvalidCredentials, "Invalid username or password", core::ErrorKind::Invalid};
}
core::AppError ErrAccountLocked(core::Time until) {
  return {kCodeAccountLocked, "Try again after " + core::FormatRFC3339(until), core::ErrorKind::Forbidden};
}
core::AppError ErrAccountInactive() { return {kCodeAccountInactive, "Account is inactive", core::ErrorKind::Forbidden}; }
core::AppError ErrRoleNotAllowed() {
  return {kCodeRoleNotAllowed, "Only system administrators can sign in", core::ErrorKind::Forbidden};
}
core::AppError ErrTokenInvalid() { return {kCodeTokenInvalid, "Invalid or expired token", core::ErrorKind::Invalid}; }
core::AppError ErrSessionRevoked() { return {kCodeSessionRevoked, "Session has been revoked", core::ErrorKind::Forbidden}; }
core::AppError ErrTOTPRequired() { return {kCodeTOTPRequired, "Two-factor code required", core::ErrorKind::Invalid}; }
core::AppError ErrTOTPInvalid() { return {kCodeTOTPInvalid, "Invalid two-factor code", core::ErrorKind::Invalid}; }

// The dummy hash is made from the constructor's parameter, not from the member, so it does not
// depend on the order of the members. Construction therefore takes as long as one password hash.
AuthService::AuthService(std::shared_ptr<db::Postgres> db, const TokenService& tokens,
                         const PasswordService& passwords, const config::SecurityConfig& securityCfg)
    : db_(std::move(db)),
      tokens_(tokens),
      passwords_(passwords),
      cfg_(securityCfg),
      dummyHash_(makeDummyHash(passwords)) {}

// Each refusal is written to the audit with its reason before the error is returned, while a
// database error ends the attempt without an audit row. The order of the checks matters: the
// network lock comes before the costly hash, and the role is revealed after the password has been
// proved.
boost::asio::awaitable<core::Result<LoginResult>> AuthService::Login(
    std::string clientIP, std::string userAgent, std::string username, std::string password,
    std::string totpCode, bool rememberMe) {
  // The audit keeps a bounded part of what the client typed and sent.
  const std::string auditName(core::CutUTF8(username, kAuditTextBytes));
  userAgent = std::string(core::CutUTF8(userAgent, kAuditTextBytes));
  // A plain lambda that returns the coroutine of logLoginAttempt; its strings are copied at the
  // call, so nothing refers back to this frame while the row is written.
  auto record = [&](std::optional<std::string> userID, bool success, std::string reason) {
    return logLoginAttempt(std::move(userID), auditName, clientIP, userAgent, success, std::move(reason));
  };

  // No account has such a name: no lookup and no hash to tell anything by.
  if (username.size() > kMaxSignInNameBytes) {
    co_await record(std::nullopt, false, "user_not_found");
    co_return std::unexpected(ErrInvalidCredentials().ToError());
  }

  auto found = co_await getUserByUsername(username);
  if (!found) {
    // A missing row is a failed sign-in, but another database error is passed on as it is, so that
    // an outage is not reported as wrong credentials.
    if (core::Is(found.error(), core::kErrNoRows)) {
      // The same Argon2id work as for a known name, so that the answer's
      // timing does not tell which names exist.
      (void)co_await passwords_.VerifyPasswordAsync(std::move(password), dummyHash_);
      co_await record(std::nullopt, false, "user_not_found");
      co_return std::unexpected(ErrInvalidCredentials().ToError());
    }
    co_return std::unexpected(found.error());
  }
  models::User user = std::move(*found);

  // An account-wide lock is no longer made by failed sign-ins; one set by
  // an operator is still honoured.
  if (user.Status == "locked") {
    if (user.LockedUntil && *user.LockedUntil > core::Time::Now()) {
      co_await record(user.ID, false, "account_locked");
      co_return std::unexpected(ErrAccountLocked(*user.LockedUntil).ToError());
    }
    // The lock has run out: this attempt goes ahead as on an active account.
    user.Status = "active";
  }
  // An expired lock was lifted in this local copy alone; the row stays 'locked' until
  // resetFailedAttempts runs after a complete sign-in. A status such as suspended is refused here
  // before any password work.
  if (user.Status != "active") {
    co_await record(user.ID, false, "account_inactive");
    co_return std::unexpected(ErrAccountInactive().ToError());
  }

  // Failures are counted per account and client network, so guesses from one network do not lock
  // the account's owner out on another.
  const std::string client = http::ClientNetworkKey(clientIP);
  auto clientLock = co_await getClientLock(user.ID, client);
  if (!clientLock) co_return std::unexpected(clientLock.error());
  // The first star opens the result and the second the optional time. Checked ahead of the
  // password, so during a lock even the right one is refused and no hash is computed.
  if (*clientLock && **clientLock > core::Time::Now()) {
    co_await record(user.ID, false, "account_locked");
    co_return std::unexpected(ErrAccountLocked(**clientLock).ToError());
  }

  // Read before the password check: only accounts that may sign in are
  // counted, so wrong passwords never lock a hosting user out of anything.
  auto roles = co_await getUserRoles(user.ID);
  if (!roles) co_return std::unexpected(roles.error());
  const bool maySignIn = hasRole(*roles, kAdminRole);
  // This lambda is itself a coroutine that captures by reference, so it is kept in a local
  // variable and awaited inside Login, which keeps both the closure and the captured values alive.
  // A failed write is logged and does not change the answer.
  auto countFailure = [&]() -> boost::asio::awaitable<void> {
    if (!maySignIn) co_return;
    if (auto st = co_await incrementFailedAttempts(user.ID, client); !st)
      logx::Printf("count failed login of {}: {}", user.ID, st.error().text);
  };

  // Argon2id takes ~0.1 s of CPU: never on an I/O thread.
  auto verified = co_await passwords_.VerifyPasswordAsync(std::move(password), user.PasswordHash);
  if (!verified) {
    co_await countFailure();
    co_await record(user.ID, false, "invalid_password");
    co_return std::unexpected(ErrInvalidCredentials().ToError());
  }

  // Reached with a correct password, so someone who merely guesses at a hosting user's name gets
  // the ordinary credentials error instead of this one.
  if (!maySignIn) {
    co_await record(user.ID, false, "role_not_allowed");
    co_return std::unexpected(ErrRoleNotAllowed().ToError());
  }

  bool totpVerified = false;
  if (user.TOTPEnabled) {
    // A right password without a code counts as a failure too. With a limit of 5, a client that
    // first asks without a code uses up one of the five, and the count is cleared once the sign-in
    // succeeds.
    if (totpCode.empty()) {
      co_await countFailure();
      co_await record(user.ID, false, "totp_required");
      co_return std::unexpected(ErrTOTPRequired().ToError());
    }
    // A secret that does not decode matches no code: the account stays shut
    // until an operator enrols it again.
    auto step = totp::MatchStep(user.TOTPSecret.value_or(""), totpCode, core::Time::Now().sec);
    bool accepted = false;
    // Matching is not enough: the step must also be claimed in the database, and a claim that
    // returns false means this step or a later one was already used.
    if (step) {
      auto claimed = co_await claimTOTPStep(user.ID, *step);
      if (!claimed) co_return std::unexpected(claimed.error());
      accepted = *claimed;
    }
    if (!accepted) {
      co_await countFailure();
      co_await record(user.ID, false, "invalid_totp");
      co_return std::unexpected(ErrTOTPInvalid().ToError());
    }
    totpVerified = true;
  }

  // Bookkeeping writes never stop a login.
  (void)co_await resetFailedAttempts(user.ID, client);
  (void)co_await updateLastLogin(user.ID);

  // The pair carries the session id under which the row below is stored; RefreshToken later takes
  // that id out of the token to find the row.
  auto pair = issuePair(user, *roles, totpVerified);
  if (!pair) co_return std::unexpected(pair.error());

  if (auto st = co_await createSession(user.ID, pair->SessionID, pair->RefreshToken, clientIP,
                                       userAgent, rememberMe, totpVerified);
      !st) {
    // The sign-in stands; the refresh token will simply not be accepted.
    logx::Printf("create session for {}: {}", user.ID, st.error().text);
  }

  co_await record(user.ID, true, "");
  // The caller gets the role that was checked here, taken from the separate role query and not
  // from the account row.
  user.Role = std::string(kAdminRole);
  co_return LoginResult{std::move(*pair), std::move(user)};
}

// Exchanges a refresh token for a new pair. The old session is revoked before the new one is
// inserted, so if the insert fails the old token is already spent and the user has to sign in
// again.
boost::asio::awaitable<core::Result<TokenPair>> AuthService::RefreshToken(std::string refreshToken,
                                                                          std::string clientIP,
                                                                          std::string userAgent) {
  // The id merely locates the session; the token itself is held against the stored hash further
  // down.
  auto sid = tokens_.ExtractSessionID(refreshToken);
  if (!sid) co_return std::unexpected(ErrTokenInvalid().ToError());

  auto session = co_await getSession(*sid);
  if (!session) co_return std::unexpected(ErrTokenInvalid().ToError());
  // Tested before the expiry, so a session that is both revoked and expired is reported as
  // revoked.
  if (session->RevokedAt) co_return std::unexpected(ErrSessionRevoked().ToError());
  if (session->ExpiresAt < core::Time::Now()) co_return std::unexpected(ErrTokenInvalid().ToError());
  // The table holds a hash, so the presented token is hashed the same way first. The constant-time
  // comparison keeps the answer's timing from showing how much of it matched.
  if (!core::ConstantTimeEqual(TokenService::HashToken(refreshToken), session->RefreshToken))
    co_return std::unexpected(ErrTokenInvalid().ToError());

  auto user = co_await getUserByID(session->UserID);
  if (!user) co_return std::unexpected(user.error());
  // Status is read afresh, so an account suspended since the sign-in gets no new pair. An expired
  // lock is not waived here as it is in Login, which resets the status.
  if (user->Status != "active") co_return std::unexpected(ErrAccountInactive().ToError());

  auto roles = co_await getUserRoles(user->ID);
  if (!roles) co_return std::unexpected(roles.error());
  // The role was withdrawn after the sign-in. Ending the session stops this token from working
  // again should the role return; the refusal stands even if the revocation fails.
  if (!hasRole(*roles, kAdminRole)) {
    (void)co_await RevokeSession(session->ID);
    co_return std::unexpected(ErrRoleNotAllowed().ToError());
  }

  // A refresh checks no code: the new pair says what the sign-in checked.
  auto pair = issuePair(*user, *roles, session->TOTPVerified);
  if (!pair) co_return std::unexpected(pair.error());

  // Revoking only a still-live row makes each refresh token single-use even
  // when two requests present it at the same moment: only one of them wins.
  auto revoked = co_await RevokeSession(session->ID);
  if (!revoked) co_return std::unexpected(revoked.error());
  // The session was live when read above, so no changed row means another request revoked it in
  // between, and the pair just made is dropped.
  if (!*revoked) co_return std::unexpected(ErrSessionRevoked().ToError());

  auto st = co_await createSession(user->ID, pair->SessionID, pair->RefreshToken, clientIP,
                                   std::string(core::CutUTF8(userAgent, kAuditTextBytes)), false,
                                   session->TOTPVerified);
  if (!st) co_return std::unexpected(st.error());
  co_return std::move(*pair);
}

boost::asio::awaitable<core::Status> AuthService::LogoutAll(std::string userID,
                                                            std::string keepSessionID) {
  auto id = core::CanonicalUUID(userID);
  if (!id) co_return core::Fail("invalid user id");
  // A kept id that is not a UUID names no session, so nothing is kept.
  std::optional<std::string> keep = core::CanonicalUUID(keepSessionID);
  // The IS NULL branch is needed because id <> NULL is not true in SQL: without it, a call that
  // keeps no session would revoke nothing.
  auto res = co_await db_->pool().Exec(
      "UPDATE user_sessions SET revoked_at = NOW() WHERE user_id = $1::uuid AND revoked_at IS NULL "
      "AND ($2::uuid IS NULL OR id <> $2::uuid)",
      *id, keep);
  if (!res) co_return core::FailWrap("revoke sessions: ", res.error());
  co_return core::Status{};
}

// True means that this very call ended the session. An unknown id, one already revoked and text
// that is no UUID all give false without an error, and RefreshToken relies on that to pick a
// single winner.
boost::asio::awaitable<core::Result<bool>> AuthService::RevokeSession(std::string sessionID) {
  auto id = core::CanonicalUUID(sessionID);
  if (!id) co_return false;
  auto res = co_await db_->pool().Exec(
      "UPDATE user_sessions SET revoked_at = NOW() WHERE id = $1::uuid AND revoked_at IS NULL", *id);
  if (!res) co_return core::FailWrap("revoke session: ", res.error());
  co_return *res > 0;
}

// The where text goes straight into the statement and so has to be a constant from this code; what
// a client sent belongs in key, bound as $1. Errors are returned unwrapped, which lets Login
// recognise the no-rows case.
boost::asio::awaitable<core::Result<models::User>> AuthService::getUser(std::string_view where,
                                                                        std::string key) {
  std::string sql =
      fmt::format("SELECT {} FROM user_account {}", models::UserSignInColumns::kList, where);
  auto row = co_await db_->pool().QueryRow(sql, key);
  if (!row) co_return std::unexpected(row.error());
  co_return models::ReadSignInUser(*row);
}

// A soft-deleted account is filtered out here and so looks to Login like an unknown name.
boost::asio::awaitable<core::Result<models::User>> AuthService::getUserByUsername(std::string username) {
  co_return co_await getUser("WHERE username = $1 AND deleted_at IS NULL", std::move(username));
}

// Malformed ids are turned down here, before they could fail the uuid cast in the database.
boost::asio::awaitable<core::Result<models::User>> AuthService::getUserByID(std::string id) {
  auto canonical = core::CanonicalUUID(id);
  if (!canonical) co_return core::Fail("invalid user id");
  co_return co_await getUser("WHERE id = $1::uuid AND deleted_at IS NULL", std::move(*canonical));
}

// An account without a role drops out of the inner join and yields an empty list, which hasRole
// then treats as not an administrator.
boost::asio::awaitable<core::Result<std::vector<std::string>>> AuthService::getUserRoles(
    std::string userID) {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM role r JOIN user_account u ON u.role_id = r.id WHERE u.id = $1::uuid",
      models::RoleNameColumns::kList);
  auto rows = co_await db_->pool().Query(kSelect, userID);
  if (!rows) co_return core::FailWrap("read roles: ", rows.error());
  co_return db::ReadAll(*rows, models::ReadRoleName);
}

// Empty both when the network has no failures on record and when it has some but no lock. A lock
// that has already run out is still returned, so the caller has to compare it with the current
// time.
boost::asio::awaitable<core::Result<std::optional<core::Time>>> AuthService::getClientLock(
    std::string userID, std::string client) {
  auto row = co_await db_->pool().QueryRow(
      "SELECT locked_until FROM login_failures WHERE user_id = $1::uuid AND client = $2 "
      "AND locked_until IS NOT NULL",
      userID, client);
  if (!row) {
    if (core::Is(row.error(), core::kErrNoRows)) co_return std::optional<core::Time>{};
    co_return core::FailWrap("read sign-in lock: ", row.error());
  }
  co_return row->OptTime(0);
}

// With a limit of 5 and a lockout of 15 minutes, the first failure inserts a count of 1 without a
// lock, failures two to four raise the count, and the fifth sets locked_until 15 minutes ahead.
// The test in the INSERT part covers a limit of 1, where the very first failure has to lock.
boost::asio::awaitable<core::Status> AuthService::incrementFailedAttempts(std::string userID,
                                                                        std::string client) {
  // One statement reads and writes the row, so concurrent failures each
  // count once; the lock time comes from the database clock. The count is
  // only reset by a successful sign-in from the same network, so after a
  // lock has run out the next wrong password locks again at once.
  auto res = co_await db_->pool().Exec(
      "INSERT INTO login_failures AS f (user_id, client, failed_attempts, locked_until, updated_at) "
      "VALUES ($1::uuid, $2, 1, CASE WHEN 1 >= $3::bigint "
      "THEN NOW() + $4::double precision * interval '1 minute' END, NOW()) "
      "ON CONFLICT (user_id, client) DO UPDATE SET failed_attempts = f.failed_attempts + 1, "
      "locked_until = CASE WHEN f.failed_attempts + 1 >= $3::bigint "
      "THEN NOW() + $4::double precision * interval '1 minute' ELSE f.locked_until END, "
      "updated_at = NOW()",
      userID, client, cfg_.MaxLoginAttempts, minutes(cfg_.LockoutDuration));
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

// Clears the count of this network alone; failures from other networks keep theirs. If the delete
// fails, the account row is left untouched.
boost::asio::awaitable<core::Status> AuthService::resetFailedAttempts(std::string userID,
                                                                    std::string client) {
  auto forget = co_await db_->pool().Exec(
      "DELETE FROM login_failures WHERE user_id = $1::uuid AND client = $2", userID, client);
  if (!forget) co_return std::unexpected(forget.error());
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

// Test and write are one statement, so of two requests with the same code one wins. If the last
// step is 99, step 100 is stored and gives true; the second request finds 100 < 100 false, changes
// no row and gets false.
boost::asio::awaitable<core::Result<bool>> AuthService::claimTOTPStep(std::string userID, int64_t step) {
  // Only a later step than the last one taken: a code seen by someone else
  // (over a shoulder, in a proxy's log) is worth nothing once used.
  auto res = co_await db_->pool().Exec(
      "UPDATE user_account SET totp_last_step = $2::bigint WHERE id = $1::uuid "
      "AND (totp_last_step IS NULL OR totp_last_step < $2::bigint)",
      userID, step);
  if (!res) co_return core::FailWrap("record two-factor code: ", res.error());
  co_return *res > 0;
}

boost::asio::awaitable<core::Status> AuthService::updateLastLogin(std::string userID) {
  auto res = co_await db_->pool().Exec(
      "UPDATE user_account SET last_login_at = NOW(), updated_at = NOW() WHERE id = $1::uuid", userID);
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

// The row holds a hash of the refresh token, so reading the table does not yield a usable token.
// RefreshToken depends on the same HashToken.
boost::asio::awaitable<core::Status> AuthService::createSession(std::string userID,
                                                                std::string sessionID,
                                                                std::string refreshToken,
                                                                std::string clientIP,
                                                                std::string userAgent,
                                                                bool rememberMe, bool totpVerified) {
  core::Duration lifetime = rememberMe ? cfg_.SessionMaxAge : cfg_.JWTRefreshExpiry;
  // Taken from this process's clock, the same one RefreshToken compares the expiry with.
  core::Time expiresAt = after(core::Time::Now(), lifetime);
  auto res = co_await db_->pool().Exec(
      "INSERT INTO user_sessions (id, user_id, refresh_token, ip_address, user_agent, expires_at, "
      "created_at, last_used_at, totp_verified) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6::timestamptz, NOW(), NOW(), $7)",
      sessionID, userID, TokenService::HashToken(refreshToken), clientIP, userAgent, expiresAt, totpVerified);
  if (!res) co_return core::FailWrap("insert session: ", res.error());
  co_return core::Status{};
}

// Returns revoked and expired sessions as well; RefreshToken tells them apart to give each its own
// error.
boost::asio::awaitable<core::Result<UserSession>> AuthService::getSession(std::string sessionID) {
  auto id = core::CanonicalUUID(sessionID);
  if (!id) co_return core::Fail("invalid session id");
  static const std::string kSelect =
      fmt::format("SELECT {} FROM user_sessions WHERE id = $1::uuid", models::UserSessionColumns::kList);
  auto row = co_await db_->pool().QueryRow(kSelect, *id);
  if (!row) co_return std::unexpected(row.error());
  co_return models::ReadUserSession(*row);
}

// An unknown name is stored with a null user id. A failed insert is logged and not reported, so a
// sign-in's outcome does not hang on the audit.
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

core::Result<TokenPair> AuthService::issuePair(const models::User& u, const std::vector<std::string>& roles,
                                               bool totpVerified) const {
  return tokens_.GenerateTokenPair(u.ID, u.Username, u.Email.value_or(""), totpVerified, roles);
}

// Returns the number of audit rows removed; the failure counts removed after them are not
// included. A retention of zero or less means nothing is deleted.
boost::asio::awaitable<core::Result<int64_t>> AuthService::PurgeLoginAudit() {
  if (cfg_.LoginAuditRetention.count() <= 0) co_return int64_t{0};
  // A retention of 90 days becomes 7,776,000 seconds; the cut-off itself is reckoned from the
  // database clock, which also stamped the rows.
  const double seconds = std::chrono::duration<double>(cfg_.LoginAuditRetention).count();
  auto audit = co_await db_->pool().Exec(
      "DELETE FROM login_audit WHERE created_at < NOW() - $1::double precision * interval '1 second'", seconds);
  if (!audit) co_return core::FailWrap("remove old login audit rows: ", audit.error());
  // A failure count lives no longer than the audit rows that show it.
  auto failures = co_await db_->pool().Exec(
      "DELETE FROM login_failures WHERE updated_at < NOW() - $1::double precision * interval '1 second' "
      "AND (locked_until IS NULL OR locked_until < NOW())",
      seconds);
  if (!failures) co_return core::FailWrap("remove old sign-in failure counts: ", failures.error());
  co_return *audit;
}

// Purges once at the start and then one hour after each purge has finished. A failed purge is
// logged and tried again in the next round; with retention switched off the coroutine ends at
// once.
boost::asio::awaitable<void> AuthService::RunLoginAuditRetention() {
  if (cfg_.LoginAuditRetention.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    if (auto removed = co_await PurgeLoginAudit(); !removed)
      logx::Printf("login audit retention: {}", removed.error().text);
    timer.expires_after(std::chrono::hours(1));
    // Cancelling this wait makes it throw, and that is the way out of the otherwise endless loop.
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace services
