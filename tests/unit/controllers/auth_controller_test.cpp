#include "controllers/auth_controller.h"

#include <gtest/gtest.h>

#include "http/context.h"

TEST(RefreshCookie, EscapesTheTokenAndCarriesFixedAttributes) {
  // Refresh tokens end in Base64 padding and hold a ".": "=" must be escaped
  // so the cookie value reads back as the same token.
  std::string token = "q8Zr-_x0aa==.eyJhbGciOiJSUzI1NiJ9.e30.sig";
  std::string cookie = controllers::RefreshCookie(token);
  EXPECT_EQ(cookie,
            "refresh_token=q8Zr-_x0aa%3D%3D.eyJhbGciOiJSUzI1NiJ9.e30.sig; Path=/; Max-Age=604800; "
            "HttpOnly; Secure; SameSite=Strict");
  std::string value = cookie.substr(std::string("refresh_token=").size());
  value = value.substr(0, value.find(';'));
  EXPECT_EQ(http::QueryUnescape(value), token);

  EXPECT_EQ(controllers::ClearedRefreshCookie(), "refresh_token=; Path=/; Max-Age=0; HttpOnly; Secure");
}
