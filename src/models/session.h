#pragma once
// A sign-in session: one row of user_sessions. RefreshToken is the token's
// hash, never the token.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"

namespace models {

struct UserSession {
  std::string ID;
  std::string UserID;
  std::string RefreshToken;
  std::string IPAddress;
  std::string UserAgent;
  core::Time ExpiresAt;
  core::Time CreatedAt;
  core::Time LastUsedAt;
  std::optional<core::Time> RevokedAt;
  bool TOTPVerified = false;  // the sign-in that opened it checked a two-factor code
};

struct UserSessionColumns {
  static constexpr std::string_view kList =
      "id::text, user_id::text, refresh_token, ip_address, user_agent, expires_at, created_at, last_used_at, "
      "revoked_at, totp_verified";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<UserSession> ReadUserSession(const db::Row& row, int first = 0);

}  // namespace models
