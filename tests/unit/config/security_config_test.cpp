/*
 * Checks how security settings are built from named variables. Where a test calls loadFrom, a map
 * takes the place of the environment through a lookup function; one test instead sets real process
 * variables and calls the loader with no lookup. Bad input is treated differently by kind of
 * setting: an unparsable count becomes 0, while an unparsable audit retention falls back to its
 * default. The origin list is also tested directly through its parser.
 */
#include "config/security_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <map>

using namespace std::chrono_literals;

namespace {

// Builds a config from a map. The lambda holds vars by reference, which is enough here because the
// lookup is needed only while the loader runs.
config::SecurityConfig loadFrom(const std::map<std::string, std::string>& vars) {
  return config::LoadSecurityConfig([&](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    // A missing key gives nullopt and a key mapped to "" gives an empty string, so tests can tell
    // the two apart on the way in.
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SecurityConfig, DefaultsAndFixedValues) {
  // Empty variables count as unset.
  for (const auto& vars : {std::map<std::string, std::string>{},
                           std::map<std::string, std::string>{{"JWT_ACCESS_EXPIRY_MIN", ""},
                                                              {"JWT_REFRESH_EXPIRY_HOURS", ""},
                                                              {"BCRYPT_COST", ""},
                                                              {"MAX_LOGIN_ATTEMPTS", ""},
                                                              {"LOCKOUT_MINUTES", ""},
                                                              {"TOKEN_ISSUER", ""},
                                                              {"ALLOWED_ORIGINS", ""}}}) {
    const auto s = loadFrom(vars);
    EXPECT_EQ(s.JWTSecret, "");
    EXPECT_EQ(s.JWTAccessExpiry, 15min);
    EXPECT_EQ(s.JWTRefreshExpiry, 168h);
    EXPECT_EQ(s.BcryptCost, 12);
    EXPECT_EQ(s.MaxLoginAttempts, 5);
    EXPECT_EQ(s.LockoutDuration, 30min);
    EXPECT_EQ(s.PasswordMinLength, 8);
    EXPECT_TRUE(s.RequireUppercase && s.RequireLowercase && s.RequireNumbers && s.RequireSpecial);
    EXPECT_EQ(s.SessionMaxAge, 720h);
    EXPECT_EQ(s.TokenIssuer, "quelmarin-api");
    // The default origin is not the parser's doing: parseAllowedOrigins("") gives an empty list,
    // so the loader has to supply this entry when the variable is unset or empty.
    EXPECT_EQ(s.AllowedOrigins, std::vector<std::string>{"http://localhost:3000"});
    EXPECT_EQ(s.RateLimitRequests, 5);
    EXPECT_EQ(s.RateLimitWindow, 1min);
  }
}

// Integers may carry a plus sign or leading zeros ("+5" is 5, "007" is 7). Origins lose the spaces
// around them, but the secret keeps its own.
TEST(SecurityConfig, ReadsValuesAsGiven) {
  const auto s = loadFrom({{"JWT_SECRET", " s3cr=t "},
                           {"JWT_ACCESS_EXPIRY_MIN", "+5"},
                           {"JWT_REFRESH_EXPIRY_HOURS", "24"},
                           {"BCRYPT_COST", "-1"},
                           {"MAX_LOGIN_ATTEMPTS", "0"},
                           {"LOCKOUT_MINUTES", "007"},
                           {"TOKEN_ISSUER", "panel"},
                           {"ALLOWED_ORIGINS", " https://a.example , http://b.example:8080,,http://c "}});
  EXPECT_EQ(s.JWTSecret, " s3cr=t ");  // used as its bytes
  EXPECT_EQ(s.JWTAccessExpiry, 5min);
  EXPECT_EQ(s.JWTRefreshExpiry, 24h);
  EXPECT_EQ(s.BcryptCost, -1);
  EXPECT_EQ(s.MaxLoginAttempts, 0);
  EXPECT_EQ(s.LockoutDuration, 7min);
  EXPECT_EQ(s.TokenIssuer, "panel");
  EXPECT_EQ(s.AllowedOrigins,
            (std::vector<std::string>{"https://a.example", "http://b.example:8080", "", "http://c"}));
}

// Each text goes through a plain count and through a count of minutes, because the two overflow at
// different points. 153722868 is an ordinary attempt count, yet as minutes it no longer fits the
// duration and is held at the maximum.
TEST(SecurityConfig, IntegerEdgeCases) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* value;
    int64_t attempts;       // MAX_LOGIN_ATTEMPTS
    core::Duration access;  // JWT_ACCESS_EXPIRY_MIN
  } cases[] = {
      {"abc", 0, 0min},  // unparsable: 0, not the default
      {"12abc", 0, 0min},
      {" 5", 0, 0min},  // no spaces around the number
      {"1.5", 0, 0min},
      {"+", 0, 0min},
      {"-", 0, 0min},
      {"99999999999999999999x", 0, 0min},
      {"-7", -7, -7min},
      {"9223372036854775807", kMax, core::Duration::max()},  // count times a minute is held at the limit
      {"99999999999999999999", kMax, core::Duration::max()},
      {"-99999999999999999999", kMin, core::Duration::min()},
      {"153722867", 153722867, 153722867min},  // the largest whole minute count that fits
      {"153722868", 153722868, core::Duration::max()},
  };
  for (const auto& c : cases) {
    const auto s = loadFrom({{"MAX_LOGIN_ATTEMPTS", c.value}, {"JWT_ACCESS_EXPIRY_MIN", c.value}});
    EXPECT_EQ(s.MaxLoginAttempts, c.attempts) << c.value;
    // Compares raw tick counts, so a failure prints plain numbers.
    EXPECT_EQ(s.JWTAccessExpiry.count(), c.access.count()) << c.value;
  }
  // Hours reach the limit sooner than minutes: 3000000 hours is about 1.08e19 ns, above the int64
  // maximum of about 9.22e18.
  const auto hours = loadFrom({{"JWT_REFRESH_EXPIRY_HOURS", "3000000"}});
  EXPECT_EQ(hours.JWTRefreshExpiry, core::Duration::max());
}

// Negative text reads as 0 here, unlike MAX_LOGIN_ATTEMPTS, which keeps -7. Overflow is still held
// at the int64 maximum.
TEST(SecurityConfig, FileExtractMaxBytesIsACapOrNone) {
  EXPECT_EQ(loadFrom({}).FileExtractMaxBytes, 0);
  for (const auto& [value, want] : std::map<std::string, int64_t>{
           {"", 0}, {"1048576", 1048576}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"99999999999999999999", INT64_MAX}})
    EXPECT_EQ(loadFrom({{"FILE_EXTRACT_MAX_BYTES", value}}).FileExtractMaxBytes, want) << value;
}

TEST(SecurityConfig, ReadsTheProcessEnvironment) {
  ::setenv("TOKEN_ISSUER", "from-env", 1);
  ::setenv("LOCKOUT_MINUTES", "", 1);
  // The environment belongs to the whole process, so both variables are removed right after
  // loading to keep them from reaching other tests.
  const auto s = config::LoadSecurityConfig();
  ::unsetenv("TOKEN_ISSUER");
  ::unsetenv("LOCKOUT_MINUTES");
  EXPECT_EQ(s.TokenIssuer, "from-env");
  EXPECT_EQ(s.LockoutDuration, 30min);
}

// Splitting comes before trimming: "," gives two empty entries and "   " gives one, while only a
// truly empty input gives no entries.
TEST(ParseAllowedOrigins, SplitsAtEveryComma) {
  struct Case {
    const char* in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"http://a", {"http://a"}},
      {" http://a ,\thttp://b\n", {"http://a", "http://b"}},
      {"http://a,,http://b", {"http://a", "", "http://b"}},
      {",", {"", ""}},
      {"   ", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(config::parseAllowedOrigins(c.in), c.want) << c.in;
}

}  // namespace

// Retention is a duration text with a unit. "30" has none and falls back to 2160h (90 days), as
// does a negative value, but a bare "0" is accepted as zero.
TEST(SecurityConfig, LoginAuditRetention) {
  const std::pair<const char*, core::Duration> cases[] = {
      {"", 2160h}, {"36h", 36h}, {"90m", 90min}, {"0", 0s}, {"0s", 0s}, {"-1h", 2160h}, {"30", 2160h}, {"soon", 2160h},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(loadFrom({{"LOGIN_AUDIT_RETENTION", text}}).LoginAuditRetention, want) << text;
}
