/*
 * Answers the sign-in, token refresh, sign-out and "who am I" requests. Each handler takes its
 * input from the body, headers, cookie or context values, leaves the decision to the auth service
 * where one is needed, and turns the result into JSON and a status. The refresh token travels in a
 * cookie that Login sets and both logout handlers clear, and Refresh can read it back from there.
 */
#include "controllers/auth_controller.h"

#include <boost/beast/http/field.hpp>
#include <boost/json.hpp>

#include "controllers/request.h"

namespace controllers {

namespace {

constexpr std::string_view kRefreshCookieName = "refresh_token";

struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string TOTPCode;
  bool RememberMe = false;
};

void bindLogin(json::Binder& b, LoginRequest& r) {
  b.Str("username", r.Username, true)
      .Str("password", r.Password, true)
      .Str("totp_code", r.TOTPCode)
      .Bool("remember_me", r.RememberMe);
}

// The sign-in's answers: a refused credential or two-factor code is 401
// (named here: no kind means "not signed in"); a locked, inactive or
// non-administrator account is 403 by its kind. Anything else is 500
// "authentication failed", its cause in the log.
constexpr ErrorAnswer kLoginErrors[] = {
    {services::kCodeInvalidCredentials, "invalid username or password", false, 401},
    {services::kCodeTOTPRequired, "two-factor code required", false, 401},
    {services::kCodeTOTPInvalid, "invalid two-factor code", false, 401},
    {services::kCodeAccountLocked, "account temporarily locked"},
    {services::kCodeAccountInactive, "account is inactive"},
    {services::kCodeRoleNotAllowed, "only system administrator accounts can sign in"},
};

// Inserts a header instead of replacing one, since a response may carry several Set-Cookie lines,
// one for each cookie.
void setCookie(http::Context& c, std::string value) {
  c.Res().headers.insert(boost::beast::http::field::set_cookie, value);
}

// A missing value becomes JSON null, which a client can tell apart from an empty string.
boost::json::value optText(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}

}  // namespace

// The token is escaped so that a character such as ";" cannot end the cookie value early. Max-Age
// is in seconds: 7 * 24 * 3600 = 604800, seven days, which equals the 168-hour default of
// JWT_REFRESH_EXPIRY_HOURS.
std::string RefreshCookie(std::string_view refreshToken) {
  return std::string(kRefreshCookieName) + "=" + http::QueryEscape(refreshToken) +
         "; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Strict";
}

// Max-Age=0 makes the browser drop the cookie at once. Browsers match cookies by name and path, so
// both must stay the same as in RefreshCookie.
std::string ClearedRefreshCookie() {
  return std::string(kRefreshCookieName) + "=; Path=/; Max-Age=0; HttpOnly; Secure";
}

boost::asio::awaitable<void> AuthController::Login(http::Context& c) {
  auto req = co_await BindBody(c, bindLogin, kBodyCause);
  if (!req) co_return;

  // The request's strings are moved into the call, so the answer below takes the user name from
  // the result and not from req.
  auto res = co_await auth_.Login(c.ClientIP(), std::string(c.Header("User-Agent")),
                                  std::move(req->Username), std::move(req->Password),
                                  std::move(req->TOTPCode), req->RememberMe);
  if (!res) co_return AnswerError(c, res.error(), kLoginErrors, "authentication failed");

  setCookie(c, RefreshCookie(res->Tokens.RefreshToken));
  boost::json::object user;
  user["email"] = optText(res->User.Email);
  user["id"] = res->User.ID;
  user["role"] = res->User.Role;
  // Always "active": a lock that ran out does not show here.
  user["status"] = "active";
  user["username"] = res->User.Username;
  boost::json::object o;
  o["access_token"] = res->Tokens.AccessToken;
  o["expires_in"] = res->Tokens.ExpiresIn;
  o["token_type"] = res->Tokens.TokenType;
  o["user"] = std::move(user);
  c.Json(200, o);
}

// The X-Refresh-Token header wins over the cookie, and an empty header counts as absent. With
// neither there is nothing to check, hence 400; whatever the reason for a refused token, the
// client sees the same 401.
boost::asio::awaitable<void> AuthController::Refresh(http::Context& c) {
  std::string token(c.Header("X-Refresh-Token"));
  if (token.empty()) token = c.Cookie(kRefreshCookieName).value_or("");
  if (token.empty()) co_return c.Error(400, "refresh token required");

  auto pair = co_await auth_.RefreshToken(std::move(token), c.ClientIP(),
                                          std::string(c.Header("User-Agent")));
  if (!pair) co_return c.Error(401, "invalid refresh token");
  c.Json(200, services::ToJson(*pair));
}

// The answer does not depend on the revocation: a request without a session ID also gets the
// cleared cookie and 200.
boost::asio::awaitable<void> AuthController::Logout(http::Context& c) {
  if (c.values.sessionID && !c.values.sessionID->empty())
    (void)co_await auth_.RevokeSession(*c.values.sessionID);
  setCookie(c, ClearedRefreshCookie());
  c.Message(200, "logged out successfully");
}

// Needs the user ID to call the service; a missing session ID is passed on as an empty string.
boost::asio::awaitable<void> AuthController::LogoutAll(http::Context& c) {
  if (c.values.userID)
    (void)co_await auth_.LogoutAll(*c.values.userID, c.values.sessionID.value_or(""));
  setCookie(c, ClearedRefreshCookie());
  c.Message(200, "logged out from all devices");
}

// Answers from the values already on the request context, without asking the auth service. The
// closing co_return is needed because nothing is awaited here, and it is what makes the function a
// coroutine.
boost::asio::awaitable<void> AuthController::Me(http::Context& c) {
  boost::json::object o;
  o["id"] = optText(c.values.userID);
  o["role"] = optText(c.values.role);
  o["username"] = optText(c.values.username);
  c.Json(200, o);
  co_return;
}

}  // namespace controllers
