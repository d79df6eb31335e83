#include "middleware/auth.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"

namespace {

struct AuthOutcome {
  bool reached = false;  // the handler after the guard ran
  unsigned status = 0;
  std::string body;
};

// Runs RequireRoles and a handler behind it for a caller with this role.
AuthOutcome runRequireRoles(std::vector<std::string> allowed, std::optional<std::string> role) {
  AuthOutcome out;
  http::HandlerChain chain = {
      [role](http::Context& c) -> boost::asio::awaitable<void> {
        c.values.role = role;  // as AuthRequired leaves it
        co_await c.Next();
      },
      middleware::RequireRoles(std::move(allowed)),
      [&out](http::Context&) -> boost::asio::awaitable<void> {
        out.reached = true;
        co_return;
      }};
  auto answer = testsupport::Call(chain, {.path = "/api/admin/x"});
  out.status = answer.status;
  out.body = answer.body;
  return out;
}

}  // namespace

TEST(BearerToken, SplitsAtFirstSpaceAndIgnoresSchemeCase) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> token;
  } cases[] = {
      {"Bearer abc.def", "abc.def"},
      {"bearer abc", "abc"},
      {"BEARER abc", "abc"},
      {"Bearer a b", "a b"},  // a second space stays part of the token
      {"Bearer ", ""},        // two parts; the empty token fails validation later
      {"Bearer", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearerx abc", std::nullopt},
      {" Bearer abc", std::nullopt},  // the scheme is the empty text before the space
      {"Token", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::BearerToken(c.header), c.token) << c.header;
}

TEST(RequireRoles, AnswersForMissingAndForeignRoles) {
  auto ok = runRequireRoles({"system_admin"}, "system_admin");
  EXPECT_TRUE(ok.reached);

  auto foreign = runRequireRoles({"system_admin"}, "user");
  EXPECT_FALSE(foreign.reached);
  EXPECT_EQ(foreign.status, 403u);
  EXPECT_EQ(foreign.body, R"({"error":"insufficient permissions"})");

  // Names match exactly, with case.
  EXPECT_FALSE(runRequireRoles({"system_admin"}, "System_Admin").reached);

  auto missing = runRequireRoles({"system_admin"}, std::nullopt);
  EXPECT_FALSE(missing.reached);
  EXPECT_EQ(missing.status, 403u);
  EXPECT_EQ(missing.body, R"({"error":"role not found"})");

  EXPECT_TRUE(runRequireRoles({"user", "system_admin"}, "user").reached);
}
