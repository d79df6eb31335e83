/*
 * Builds User records from three different column lists and writes a User as JSON, with small
 * readers beside them for a site's owner and a role name. Each user reader fills only the fields
 * its list carries; the rest keep their initial values, so a caller must know which reader made
 * the record before trusting a field. JSON columns go through StringArrayColumn and JSONMapColumn,
 * which check the shape of the stored value. Each reader tests Done last, and no partly read
 * record leaves it.
 */
#include "models/user.h"

#include "core/json.h"

#include <boost/json.hpp>

#include "core/json_writer.h"

namespace models {

namespace {

// A JSON column: null when NULL, else its keys in byte order.
template <class W>
void putObject(W& w, std::string_view key, const std::optional<boost::json::object>& o) {
  // The key goes out in both cases, so metadata and preferences are always present in the answer,
  // unlike the optional fields that WriteJson skips.
  w.Key(key);
  if (o) {
    w.Sorted(*o);
  } else {
    w.Null();
  }
}

}  // namespace

// Leaves out the password hash and history, the TOTP secret, the failed login count, the lock time
// and the deletion time, although User carries them. Keep it so when adding fields, since
// ReadSignInUser fills them from the database.
template <class W>
void WriteJson(W& w, const User& u) {
  w.BeginObject();
  w.Field("id", u.ID);
  w.Field("username", u.Username);
  if (u.Email) w.Field("email", *u.Email);
  w.Field("totp_enabled", u.TOTPEnabled);
  w.Field("two_factor_enabled", u.TwoFactorEnabled);
  if (u.DisplayName) w.Field("display_name", *u.DisplayName);
  if (u.AvatarURL) w.Field("avatar_url", *u.AvatarURL);
  if (u.Phone) w.Field("phone", *u.Phone);
  w.Field("locale", u.Locale);
  w.Field("timezone", u.Timezone);
  if (u.Country) w.Field("country", *u.Country);
  w.Field("role", u.Role);
  if (u.RoleID) w.Field("role_id", *u.RoleID);
  w.Field("permissions", u.Permissions);
  w.Field("status", u.Status);
  w.Field("plan", u.Plan);
  w.Field("email_verified", u.EmailVerified);
  w.Field("phone_verified", u.PhoneVerified);
  w.Field("last_password_change", u.LastPasswordChange);
  w.Field("login_risk_score", u.LoginRiskScore);
  w.Field("owned_nodes", u.OwnedNodes);
  w.Field("owned_projects", u.OwnedProjects);
  w.Field("total_sites", u.TotalSites);
  w.Field("total_bandwidth_gb", u.TotalBandwidthGB);
  w.Field("used_bandwidth_gb", u.UsedBandwidthGB);
  w.Field("account_storage_gb", u.AccountStorageGB);
  w.Field("used_storage_gb", u.UsedStorageGB);
  putObject(w, "metadata", u.Metadata);
  putObject(w, "preferences", u.Preferences);
  w.Field("created_at", u.CreatedAt);
  w.Field("updated_at", u.UpdatedAt);
  if (u.LastLoginAt) w.Field("last_login_at", *u.LastLoginAt);
  w.EndObject();
}

// Fills the fields shown in a user listing, including the role name, permissions and usage
// figures. It reads no password data, and LastPasswordChange is not set either.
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
  // Here the role's ID comes before its name, while the JSON writes the name first; the order of
  // the reads follows the columns, not the answer.
  u.RoleID = r.OptString();
  u.Role = r.String();
  // The text passed along names the column, since the parser itself knows only a column number for
  // its messages.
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

// The one reader here that loads the password hash, its history, the TOTP secret and the lockout
// state. It sets RoleID but neither Role nor Permissions, so those need a separate lookup, for
// example with ReadRoleName.
core::Result<User> ReadSignInUser(const db::Row& row, int first) {
  db::RecordReader r(row, UserSignInColumns::kCount, first);
  User u;
  u.ID = r.String();
  u.Username = r.String();
  // Display name precedes email here, the reverse of the other two user readers. Both are optional
  // text, so copying the order from one of those would swap them without a type mismatch.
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

// Covers only the columns a newly created user is answered with. Permissions, usage figures,
// metadata and preferences are untouched, and RoleID is set without the role's name.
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

// Keeps absent and empty apart: SQL NULL and JSON null give nullopt, while [] gives an empty
// vector. Malformed JSON, a value that is not an array and an array with a foreign element are
// errors.
core::Result<std::optional<std::vector<std::string>>> StringArrayColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  auto v = row.JsonChecked(col);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;  // a stored JSON null reads like SQL NULL
  if (!v->is_array()) return core::Failf("column {}: not a JSON array of strings", col);
  std::vector<std::string> out;
  out.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    // One wrong element fails the whole column: for ["a", 1] the first pass stores a, the second
    // returns the error and the partial list is dropped.
    if (!e.is_string()) return core::Failf("column {}: not a JSON array of strings", col);
    out.emplace_back(e.get_string());
  }
  return out;
}

// Follows the same null rules as StringArrayColumn, but wants an object: {} gives an empty object,
// and [1] is an error.
core::Result<std::optional<boost::json::object>> JSONMapColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  auto v = row.JsonChecked(col);
  if (!v) return std::unexpected(v.error());
  if (v->is_null()) return std::nullopt;
  if (!v->is_object()) return core::Failf("column {}: not a JSON object", col);
  // Moves the object out of the local parse result, which ends with this function, instead of
  // copying the whole tree.
  return std::move(v->get_object());
}

core::Result<SiteOwner> ReadSiteOwner(const db::Row& row, int first) {
  db::RecordReader r(row, SiteOwnerColumns::kCount, first);
  SiteOwner o;
  // Status comes before the user name in this list; both are plain text, so the order of these two
  // lines is what keeps them apart.
  o.Status = r.String();
  o.Username = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return o;
}

core::Result<std::string> ReadRoleName(const db::Row& row, int first) {
  db::RecordReader r(row, RoleNameColumns::kCount, first);
  // Held in a local until Done has passed, so a failed read comes back as an error and not as a
  // role name.
  std::string name = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return name;
}

QM_JSON_RECORD(User)

}  // namespace models
