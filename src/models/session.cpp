/*
 * Turns one session row into a UserSession by taking the columns strictly in the order of
 * UserSessionColumns::kList, and hands the record out only after Done reports no error.
 */
#include "models/session.h"

namespace models {

core::Result<UserSession> ReadUserSession(const db::Row& row, int first) {
  db::RecordReader r(row, UserSessionColumns::kCount, first);
  UserSession s;
  s.ID = r.String();
  s.UserID = r.String();
  s.RefreshToken = r.String();
  s.IPAddress = r.String();
  s.UserAgent = r.String();
  s.ExpiresAt = r.Time();
  s.CreatedAt = r.Time();
  s.LastUsedAt = r.Time();
  s.RevokedAt = r.OptTime();
  s.TOTPVerified = r.Bool();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace models
