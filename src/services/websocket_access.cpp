/*
 * Decides whether a WebSocket request is let in, trying the bearer header, then the "token" query
 * parameter, then the refresh cookie. A credential that fails only passes control to the next, and
 * the first success ends the check. The first two share the access token path; the cookie must
 * match a stored session.
 */
#include "services/websocket_access.h"

#include "core/uuid.h"

namespace services {

namespace {

constexpr std::string_view kRefreshCookieName = "refresh_token";

// The token of "Bearer <token>" (scheme in any case).
std::optional<std::string> bearerToken(std::string_view header) {
  size_t space = header.find(' ');
  // "Bearer" has six letters, so the first space must be at index 6; a header without a space
  // gives npos and also ends here.
  if (space != 6) return std::nullopt;
  std::string scheme(header.substr(0, space));
  for (auto& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch);
  if (scheme != "bearer") return std::nullopt;
  return std::string(header.substr(space + 1));
}

}  // namespace

boost::asio::awaitable<bool> WebSocketAccess::accessTokenAllowed(std::string token) {
  auto claims = tokens_.ValidateAccessToken(token);
  if (!claims) co_return false;
  // As for the protected routes: an account without a current role (deleted,
  // role cleared) is refused at once.
  auto role = co_await roles_.GetRoleNameByUserID(claims->UserID);
  co_return role.has_value();
}

boost::asio::awaitable<bool> WebSocketAccess::liveSession(std::string refreshToken) {
  auto sid = tokens_.ExtractSessionID(refreshToken);
  if (!sid) co_return false;
  // The query casts this to uuid, so a malformed id is refused before reaching the database.
  auto id = core::CanonicalUUID(*sid);
  if (!id) co_return false;
  // The hash must match too: a token with the right session id but different text finds no row.
  auto row = co_await db_->pool().QueryRow(
      "SELECT 1 FROM user_sessions s JOIN user_account u ON u.id = s.user_id "
      "WHERE s.id = $1::uuid AND s.refresh_token = $2 AND s.revoked_at IS NULL AND s.expires_at > NOW() "
      "AND u.deleted_at IS NULL AND u.status = 'active'",
      *id, TokenService::HashToken(refreshToken));
  co_return row.has_value();
}

boost::asio::awaitable<bool> WebSocketAccess::Allowed(http::Context& c) {
  std::string_view header = c.Header("Authorization");
  if (auto token = bearerToken(header)) {
    bool ok = co_await accessTokenAllowed(std::move(*token));
    if (ok) co_return true;
  }
  if (auto token = c.Query("token"); token && !token->empty()) {
    bool ok = co_await accessTokenAllowed(std::move(*token));
    if (ok) co_return true;
  }
  if (auto cookie = c.Cookie(kRefreshCookieName); cookie && !cookie->empty()) {
    bool ok = co_await liveSession(std::move(*cookie));
    if (ok) co_return true;
  }
  co_return false;
}

}  // namespace services
