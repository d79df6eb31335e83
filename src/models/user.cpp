#include "models/user.h"

#include "core/json.h"

#include <boost/json.hpp>

#include "models/json_helpers.h"

namespace models {

namespace {

boost::json::value stringListJson(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  boost::json::array a;
  a.reserve(list->size());
  for (const auto& s : *list) a.emplace_back(s);
  return a;
}

boost::json::value objectJson(const std::optional<boost::json::object>& o) {
  if (!o) return nullptr;
  return json::SortedKeys(*o);
}

}  // namespace

boost::json::object ToJson(const User& u) {
  boost::json::object o;
  o["id"] = u.ID;
  o["username"] = u.Username;
  if (u.Email) o["email"] = *u.Email;
  o["totp_enabled"] = u.TOTPEnabled;
  o["two_factor_enabled"] = u.TwoFactorEnabled;
  if (u.DisplayName) o["display_name"] = *u.DisplayName;
  if (u.AvatarURL) o["avatar_url"] = *u.AvatarURL;
  if (u.Phone) o["phone"] = *u.Phone;
  o["locale"] = u.Locale;
  o["timezone"] = u.Timezone;
  if (u.Country) o["country"] = *u.Country;
  o["role"] = u.Role;
  if (u.RoleID) o["role_id"] = *u.RoleID;
  o["permissions"] = stringListJson(u.Permissions);
  o["status"] = u.Status;
  o["plan"] = u.Plan;
  o["email_verified"] = u.EmailVerified;
  o["phone_verified"] = u.PhoneVerified;
  o["last_password_change"] = TimeJson(u.LastPasswordChange);
  o["login_risk_score"] = u.LoginRiskScore;
  o["owned_nodes"] = stringListJson(u.OwnedNodes);
  o["owned_projects"] = u.OwnedProjects;
  o["total_sites"] = u.TotalSites;
  o["total_bandwidth_gb"] = u.TotalBandwidthGB;
  o["used_bandwidth_gb"] = u.UsedBandwidthGB;
  o["account_storage_gb"] = u.AccountStorageGB;
  o["used_storage_gb"] = u.UsedStorageGB;
  o["metadata"] = objectJson(u.Metadata);
  o["preferences"] = objectJson(u.Preferences);
  o["created_at"] = TimeJson(u.CreatedAt);
  o["updated_at"] = TimeJson(u.UpdatedAt);
  if (u.LastLoginAt) o["last_login_at"] = TimeJson(*u.LastLoginAt);
  return o;
}

core::Result<User> ReadListedUser(const db::Row& row, int first) {
  db::RecordReader r(row, UserListColumns::kCount, first);
  User u;
  u.ID = r.String();
  u.Username = r.String();
  u.Email = r.OptString();
  u.DisplayName = r.OptString();
  u.AvatarURL = r.OptString();
  u.Phone = r.OptString();
  u.Locale = r.String();
  u.Timezone = r.String();
  u.Country = r.OptString();
  u.RoleID = r.OptString();
  u.Role = r.String();
  u.Permissions = r.Column(StringArrayColumn, "read permissions: ");
  u.Status = r.String();
  u.Plan = r.String();
  u.EmailVerified = r.Bool();
  u.PhoneVerified = r.Bool();
  u.TOTPEnabled = r.Bool();
  u.LoginRiskScore = r.Int();
  u.OwnedNodes = r.Column(StringArrayColumn, "read owned_nodes: ");
  u.OwnedProjects = r.Int();
  u.TotalSites = r.Int();
  u.TotalBandwidthGB = r.Double();
  u.UsedBandwidthGB = r.Double();
  u.AccountStorageGB = r.Double();
  u.UsedStorageGB = r.Double();
  u.Metadata = r.Column(JSONMapColumn, "read metadata: ");
  u.Preferences = r.Column(JSONMapColumn, "read preferences: ");
  u.CreatedAt = r.Time();
  u.UpdatedAt = r.Time();
  u.LastLoginAt = r.OptTime();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return u;
}

core::Result<User> ReadSignInUser(const db::Row& row, int first) {
  db::RecordReader r(row, UserSignInColumns::kCount, first);
  User u;
  u.ID = r.String();
  u.Username = r.String();
  u.DisplayName = r.OptString();
  u.Email = r.OptString();
  u.EmailVerified = r.Bool();
  u.Phone = r.OptString();
  u.PhoneVerified = r.Bool();
  u.PasswordHash = r.String();
  u.PasswordHistory = r.TextArray();
  u.TOTPEnabled = r.Bool();
  u.TOTPSecret = r.OptString();
  u.RoleID = r.OptString();
  u.Status = r.String();
  u.Plan = r.String();
  u.Locale = r.String();
  u.Timezone = r.String();
  u.Metadata = r.Column(JSONMapColumn, "read metadata: ");
  u.Preferences = r.Column(JSONMapColumn, "read preferences: ");
  u.FailedLoginAttempts = r.Int();
  u.LockedUntil = r.OptTime();
  u.LastLoginAt = r.OptTime();
  u.LastPasswordChange = r.Time();
  u.CreatedAt = r.Time();
  u.UpdatedAt = r.Time();
  u.DeletedAt = r.OptTime();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return u;
}

core::Result<User> ReadCreatedUser(const db::Row& row, int first) {
  db::RecordReader r(row, UserCreatedColumns::kCount, first);
  User u;
  u.ID = r.String();
  u.Username = r.String();
  u.Email = r.OptString();
  u.DisplayName = r.OptString();
  u.Phone = r.OptString();
  u.Locale = r.String();
  u.Timezone = r.String();
  u.Country = r.OptString();
  u.Status = r.String();
  u.Plan = r.String();
  u.RoleID = r.OptString();
  u.CreatedAt = r.Time();
  u.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return u;
}

core::Result<std::optional<std::vector<std::string>>> StringArrayColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  auto v = row.JsonChecked(col);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;  // a stored JSON null reads like SQL NULL
  if (!v->is_array()) return core::Failf("column {}: not a JSON array of strings", col);
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return core::Failf("column {}: not a JSON array of strings", col);
    out.emplace_back(e.get_string());
  }
  return out;
}

core::Result<std::optional<boost::json::object>> JSONMapColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  auto v = row.JsonChecked(col);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;
  if (!v->is_object()) return core::Failf("column {}: not a JSON object", col);
  return std::move(v->get_object());
}

core::Result<SiteOwner> ReadSiteOwner(const db::Row& row, int first) {
  db::RecordReader r(row, SiteOwnerColumns::kCount, first);
  SiteOwner o;
  o.Status = r.String();
  o.Username = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return o;
}

core::Result<std::string> ReadRoleName(const db::Row& row, int first) {
  db::RecordReader r(row, RoleNameColumns::kCount, first);
  std::string name = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return name;
}

}  // namespace models
