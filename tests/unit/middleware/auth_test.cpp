#include "middleware/auth.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace {

struct NoBody : http::BodyReader {
  boost::asio::awaitable<core::Result<std::string>> ReadAll(size_t) override { co_return std::string(); }
  boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<char>) override { co_return 0; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
};

struct Outcome {
  bool reached = false;  // the handler after the guard ran
  unsigned status = 0;
  std::string body;
};

// Runs RequireRoles and a handler behind it for a caller with this role.
Outcome runRequireRoles(std::vector<std::string> allowed, std::optional<std::string> role) {
  http::RequestHeader req;
  NoBody body;
  http::Context c(req, "/api/admin/x", "127.0.0.1", body);
  c.values.role = std::move(role);
  Outcome out;
  http::HandlerChain chain = {middleware::RequireRoles(std::move(allowed)),
                              [&out](http::Context&) -> boost::asio::awaitable<void> {
                                out.reached = true;
                                co_return;
                              }};
  c.Bind(&chain, {});
  boost::asio::io_context ioc;
  boost::asio::co_spawn(ioc, c.Run(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ioc.run();
  out.status = c.Res().status;
  out.body = c.Res().body;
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
