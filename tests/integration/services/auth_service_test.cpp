// Sign-in against a real PostgreSQL, where the answer alone does not show
// the behaviour: how much password-hash work a refused name costs.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/security_config.h"
#include "core/uuid.h"
#include "db/postgres.h"
#include "services/auth_service.h"
#include "support/database.h"

namespace {

using namespace std::chrono_literals;

TEST(AuthService, AnUnknownNameCostsOnePasswordCheckAndAnImpossibleOneNone) {
  const std::string url = testsupport::DatabaseURL();
  if (url.empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
  auto pg = db::Postgres::NewPostgres(url);
  ASSERT_TRUE(pg) << pg.error().text;
  auto tokens = services::TokenService::NewTokenService("auth-service-test-secret", "test", 15min, 1h);
  ASSERT_TRUE(tokens) << tokens.error().text;
  const config::SecurityConfig cfg =
      config::LoadSecurityConfig([](const std::string&) -> std::optional<std::string> { return std::nullopt; });

  // A hash's work area is kept for reuse for a while after each use, which
  // shows whether a check ran.
  services::PasswordConfig pc;
  pc.Argon2Memory = 1024;
  pc.Argon2Time = 1;
  pc.Argon2Threads = 1;
  services::PasswordService passwords{pc, 2s};
  services::AuthService auth(*pg, **tokens, passwords, cfg);  // makes the dummy hash
  auto idleSoon = [&] {
    for (int i = 0; i < 100 && passwords.IdleWorkAreaBytes() != 0; ++i) std::this_thread::sleep_for(50ms);
    return passwords.IdleWorkAreaBytes() == 0;
  };
  ASSERT_TRUE(idleSoon());

  auto tooLong = testsupport::Await(auth.Login("127.0.0.1", "t", std::string(services::kMaxSignInNameBytes + 1, 'x'),
                                               "pw", "", false));
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(core::Is(tooLong.error(), services::kCodeInvalidCredentials));
  EXPECT_EQ(passwords.IdleWorkAreaBytes(), 0u);

  auto unknown = testsupport::Await(
      auth.Login("127.0.0.1", "t", "nobody-" + core::NewUUID().substr(0, 8), "pw", "", false));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(core::Is(unknown.error(), services::kCodeInvalidCredentials));
  EXPECT_GT(passwords.IdleWorkAreaBytes(), 0u);
}

}  // namespace
