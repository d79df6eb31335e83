#pragma once
// Security settings taken from the process environment, once, at start.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/env.h"
#include "core/duration.h"

namespace config {

struct SecurityConfig {
  std::string JWTSecret;
  // FILE_EXTRACT_MAX_BYTES: what one ZIP extraction may write; 0 (also a
  // negative value) is no fixed cap.
  int64_t FileExtractMaxBytes = 0;
  core::Duration JWTAccessExpiry{};
  core::Duration JWTRefreshExpiry{};
  int64_t BcryptCost = 0;
  int64_t MaxLoginAttempts = 0;
  core::Duration LockoutDuration{};
  int64_t PasswordMinLength = 0;
  bool RequireUppercase = false;
  bool RequireLowercase = false;
  bool RequireNumbers = false;
  bool RequireSpecial = false;
  core::Duration SessionMaxAge{};
  std::string TokenIssuer;
  std::vector<std::string> AllowedOrigins;
  int64_t RateLimitRequests = 0;
  core::Duration RateLimitWindow{};
  // LOGIN_AUDIT_RETENTION: login_audit rows older than this are removed
  // hourly; zero keeps them for ever. Not a duration (or negative): 2160h.
  core::Duration LoginAuditRetention{};
};

inline constexpr std::string_view kDefaultAllowedOrigins = "http://localhost:3000";
inline constexpr std::string_view kDefaultTokenIssuer = "quelmarin-api";

// Reads the process environment. An empty variable counts as unset. An
// integer that does not parse gives 0 (not the default); one beyond the
// 64-bit range gives the nearest limit. Never fails; an empty JWTSecret is
// for the caller to refuse.
SecurityConfig LoadSecurityConfig();
// The same against any variable source (tests use a map).
SecurityConfig LoadSecurityConfig(const EnvLookup& env);

// Splits at every ",", trims each piece and keeps empty pieces in place;
// the empty text gives no origins.
std::vector<std::string> parseAllowedOrigins(std::string_view text);

}  // namespace config
