#pragma once
// Sign-in, refresh, sign-out and "who am I". The refresh token travels in
// the "refresh_token" cookie (or the "X-Refresh-Token" header); the access
// token only in the body.

#include <string>
#include <string_view>

#include "http/context.h"
#include "services/auth_service.h"

namespace controllers {

// The Set-Cookie values of the refresh cookie: set (7 days, whatever the
// token lifetimes) and cleared.
std::string RefreshCookie(std::string_view refreshToken);
std::string ClearedRefreshCookie();

class AuthController {
 public:
  explicit AuthController(services::AuthService& auth) : auth_(auth) {}

  boost::asio::awaitable<void> Login(http::Context& c);
  boost::asio::awaitable<void> Refresh(http::Context& c);
  boost::asio::awaitable<void> Logout(http::Context& c);
  boost::asio::awaitable<void> LogoutAll(http::Context& c);
  boost::asio::awaitable<void> Me(http::Context& c);

 private:
  services::AuthService& auth_;
};

}  // namespace controllers
