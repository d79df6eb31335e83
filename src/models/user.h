#pragma once
// The account record shared by sign-in and user administration, its JSON
// form, and the readers of its two JSON column encodings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"
#include "db/rows.h"

namespace models {

struct User {
  std::string ID;
  std::string Username;
  std::optional<std::string> Email;
  std::string PasswordHash;  // never written to JSON
  bool TOTPEnabled = false;
  std::optional<std::string> TOTPSecret;  // never written to JSON
  bool TwoFactorEnabled = false;           // never filled
  std::optional<std::string> DisplayName;
  std::optional<std::string> AvatarURL;
  std::optional<std::string> Phone;
  std::string Locale;
  std::string Timezone;
  std::optional<std::string> Country;
  std::string Role;  // the role's name
  std::optional<std::string> RoleID;
  std::optional<std::vector<std::string>> Permissions;  // nullopt: column NULL
  std::string Status;                                   // "active", "locked", "deleted", ...
  std::string Plan;
  bool EmailVerified = false;
  bool PhoneVerified = false;
  int64_t FailedLoginAttempts = 0;          // never written to JSON
  std::optional<core::Time> LockedUntil;    // never written to JSON
  core::Time LastPasswordChange;            // the zero time when not read
  std::vector<std::string> PasswordHistory;  // never written to JSON
  int64_t LoginRiskScore = 0;
  std::optional<std::vector<std::string>> OwnedNodes;  // nullopt: column NULL
  int64_t OwnedProjects = 0;
  int64_t TotalSites = 0;
  double TotalBandwidthGB = 0;
  double UsedBandwidthGB = 0;
  double AccountStorageGB = 0;
  double UsedStorageGB = 0;
  std::optional<boost::json::object> Metadata;     // nullopt: column NULL
  std::optional<boost::json::object> Preferences;  // nullopt: column NULL
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<core::Time> LastLoginAt;
  std::optional<core::Time> DeletedAt;  // never written to JSON
};

// Keys in field order; secrets and counters are never written, absent
// optional texts and times are left out, the JSON columns are null when
// their column was NULL.
template <class W>
void WriteJson(W& w, const User& u);
boost::json::object ToJson(const User& u);

// The account as the user list shows it: no secrets, no counters, the role's
// name joined in. The statement names the account "u" and its role "r"
// (user_account u LEFT JOIN role r ON r.id = u.role_id).
struct UserListColumns {
  static constexpr std::string_view kList =
      "u.id::text, u.username, u.email, u.display_name, u.avatar_url, u.phone, u.locale, u.timezone, "
      "u.country, u.role_id::text, COALESCE(r.name, 'user'), u.permissions, u.status::text, u.plan, "
      "u.email_verified, u.phone_verified, u.totp_enabled, u.login_risk_score, u.owned_nodes, "
      "u.owned_projects, u.total_sites, u.total_bandwidth_gb, u.used_bandwidth_gb, u.account_storage_gb, "
      "u.used_storage_gb, u.metadata, u.preferences, u.created_at, u.updated_at, u.last_login_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<User> ReadListedUser(const db::Row& row, int first = 0);

// The account as sign-in and refresh read it: secrets and lock-out state,
// no role name (the role is read apart).
struct UserSignInColumns {
  static constexpr std::string_view kList =
      "id::text, username, display_name, email, email_verified, phone, phone_verified, password_hash, "
      "password_history, totp_enabled, totp_secret, role_id::text, status::text, plan, locale, timezone, "
      "metadata, preferences, failed_login_attempts, locked_until, last_login_at, last_password_change, "
      "created_at, updated_at, deleted_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<User> ReadSignInUser(const db::Row& row, int first = 0);

// What the insert of a new account returns; every other field stays at its
// zero value in the creation answer.
struct UserCreatedColumns {
  static constexpr std::string_view kList =
      "id::text, username, email, display_name, phone, locale, timezone, country, status::text, plan, "
      "role_id::text, created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<User> ReadCreatedUser(const db::Row& row, int first = 0);

// What a site's owner must be checked for: its state, and the name the
// site's system user is derived from.
struct SiteOwner {
  std::string Status;
  std::string Username;
};
struct SiteOwnerColumns {
  static constexpr std::string_view kList = "status::text, username";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<SiteOwner> ReadSiteOwner(const db::Row& row, int first = 0);

// A role's name; the statement names the role "r".
struct RoleNameColumns {
  static constexpr std::string_view kList = "r.name";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<std::string> ReadRoleName(const db::Row& row, int first = 0);

// A jsonb column holding a list of texts (permissions, owned_nodes). NULL
// gives nullopt; anything but an array of strings is an error.
core::Result<std::optional<std::vector<std::string>>> StringArrayColumn(const db::Row& row, int col);
// A jsonb column holding an object (metadata, preferences). NULL gives
// nullopt; anything but an object is an error.
core::Result<std::optional<boost::json::object>> JSONMapColumn(const db::Row& row, int col);

}  // namespace models
