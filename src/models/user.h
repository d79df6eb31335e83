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
boost::json::object ToJson(const User& u);

// A jsonb column holding a list of texts (permissions, owned_nodes). NULL
// gives nullopt; anything but an array of strings is an error.
core::Result<std::optional<std::vector<std::string>>> StringArrayColumn(const db::Row& row, int col);
// A jsonb column holding an object (metadata, preferences). NULL gives
// nullopt; anything but an object is an error.
core::Result<std::optional<boost::json::object>> JSONMapColumn(const db::Row& row, int col);

}  // namespace models
