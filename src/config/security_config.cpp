/*
 * Builds a SecurityConfig from a variable source passed in as a function, so the same code serves
 * the process environment and a map. Text, integer and duration settings each have their own
 * fallback rule, while the password rules, session age and login rate limit are constants set
 * here.
 */
#include "config/security_config.h"

#include <algorithm>

#include "core/text.h"

namespace config {

namespace {

using namespace std::chrono_literals;

std::string getText(const EnvLookup& env, const std::string& name, std::string_view fallback) {
  auto v = env(name);
  if (!v || v->empty()) return std::string(fallback);
  return *v;
}

// The fallback covers only a missing or empty variable. Text such as "12x" gives 0, not 12 and not
// the fallback.
int64_t getInt(const EnvLookup& env, const std::string& name, int64_t fallback) {
  auto v = env(name);
  if (!v || v->empty()) return fallback;
  const core::ParsedInt p = core::ParseInt64(*v);
  return p.status == core::IntParse::kSyntax ? 0 : p.value;
}

// count * unit, held at the limits of the duration type instead of wrapping
// (an absurd lifetime must not turn into a negative one).
core::Duration times(int64_t count, core::Duration unit) {
  int64_t out;
  // Both units used here are positive, so the sign of count alone tells which limit was passed.
  if (__builtin_mul_overflow(count, unit.count(), &out)) {
    return count < 0 ? core::Duration::min() : core::Duration::max();
  }
  return core::Duration(out);
}

}  // namespace

// "a, ,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> parseAllowedOrigins(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    const size_t comma = text.find(',');
    out.emplace_back(core::TrimSpace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

SecurityConfig LoadSecurityConfig(const EnvLookup& env) {
  SecurityConfig s;
  s.JWTSecret = getText(env, "JWT_SECRET", "");
  s.FileExtractMaxBytes = std::max<int64_t>(0, getInt(env, "FILE_EXTRACT_MAX_BYTES", 0));
  s.JWTAccessExpiry = times(getInt(env, "JWT_ACCESS_EXPIRY_MIN", 15), 1min);
  s.JWTRefreshExpiry = times(getInt(env, "JWT_REFRESH_EXPIRY_HOURS", 168), 1h);
  s.BcryptCost = getInt(env, "BCRYPT_COST", 12);
  s.MaxLoginAttempts = getInt(env, "MAX_LOGIN_ATTEMPTS", 5);
  s.LockoutDuration = times(getInt(env, "LOCKOUT_MINUTES", 30), 1min);
  s.PasswordMinLength = 8;
  s.RequireUppercase = true;
  s.RequireLowercase = true;
  s.RequireNumbers = true;
  s.RequireSpecial = true;
  s.SessionMaxAge = 30 * 24h;
  s.TokenIssuer = getText(env, "TOKEN_ISSUER", kDefaultTokenIssuer);
  // The views point into the temporary string from getText, which lives until this statement ends.
  // That is long enough, because each origin is copied into its own string.
  s.AllowedOrigins = parseAllowedOrigins(getText(env, "ALLOWED_ORIGINS", kDefaultAllowedOrigins));
  s.RateLimitRequests = 5;
  s.RateLimitWindow = 1min;
  s.LoginAuditRetention = 2160h;
  // Zero is accepted and kept; a negative or unreadable value leaves the 2160h set above.
  if (auto v = env("LOGIN_AUDIT_RETENTION"); v && !v->empty())
    if (auto d = core::ParseDuration(*v); d && d->count() >= 0) s.LoginAuditRetention = *d;
  return s;
}

SecurityConfig LoadSecurityConfig() {
  return LoadSecurityConfig(GetEnv);
}

}  // namespace config
