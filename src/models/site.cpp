/*
 * Reads site rows with or without the owner's name and writes both forms as JSON. Both readers go
 * through one helper for the shared columns, and the JSON of the longer form is built on top of
 * that of the plain one. A new site column therefore has to be added to both column lists and, at
 * the same position, to the helper.
 */
#include "models/site.h"

#include <boost/json.hpp>

#include "models/json_helpers.h"

namespace models {

namespace {

// aliases: NULL stays apart from an empty list.
core::Result<std::optional<std::vector<std::string>>> aliasesColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return row.TextArray(col);
}

// Takes the 21 columns common to both lists and leaves Done to the caller, so that
// ReadSiteResponse can go on reading from the same reader.
void readSite(db::RecordReader& r, Site& s) {
  s.ID = r.String();
  s.Domain = r.String();
  s.OwnerID = r.String();
  s.Stack = r.String();
  s.PHPVersion = r.String();
  s.NodePort = r.OptInt();
  s.Docroot = r.String();
  s.LogDir = r.String();
  s.SSLEnabled = r.Bool();
  s.SSLCertPath = r.OptString();
  s.SSLKeyPath = r.OptString();
  // The text is the prefix for an error from aliasesColumn.
  s.Aliases = r.Column(aliasesColumn, "read aliases: ");
  s.IsActive = r.Bool();
  s.ConfigHash = r.OptString();
  s.LastGeneratedAt = r.OptTime();
  s.ConfigStatus = r.String();
  s.ConfigError = r.OptString();
  s.LastAppliedAt = r.OptTime();
  s.CreatedAt = r.Time();
  s.UpdatedAt = r.Time();
  s.DeletedAt = r.OptTime();
}

}  // namespace

core::Result<Site> ReadSite(const db::Row& row, int first) {
  db::RecordReader r(row, SiteColumns::kCount, first);
  Site s;
  readSite(r, s);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

core::Result<SiteResponse> ReadSiteResponse(const db::Row& row, int first) {
  db::RecordReader r(row, SiteResponseColumns::kCount, first);
  SiteResponse s;
  readSite(r, s);
  // Has to come after readSite, because the user name follows the site columns in the list.
  s.OwnerUsername = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

boost::json::object ToJson(const Site& s) {
  boost::json::object o;
  // A site has at most 20 keys and the owner's name makes 21, so the object need not grow.
  o.reserve(22);
  o["id"] = s.ID;
  o["domain"] = s.Domain;
  o["owner_id"] = s.OwnerID;
  o["stack"] = s.Stack;
  o["php_version"] = s.PHPVersion;
  if (s.NodePort) o["node_port"] = *s.NodePort;
  o["docroot"] = s.Docroot;
  o["log_dir"] = s.LogDir;
  o["ssl_enabled"] = s.SSLEnabled;
  if (s.SSLCertPath) o["ssl_cert_path"] = *s.SSLCertPath;
  if (s.SSLKeyPath) o["ssl_key_path"] = *s.SSLKeyPath;
  if (s.Aliases) {
    boost::json::array a;
    a.reserve(s.Aliases->size());
    for (const auto& alias : *s.Aliases) a.emplace_back(alias);
    o["aliases"] = std::move(a);
  } else {
    o["aliases"] = nullptr;
  }
  o["is_active"] = s.IsActive;
  if (s.ConfigHash) o["config_hash"] = *s.ConfigHash;
  if (s.LastGeneratedAt) o["last_generated_at"] = TimeJson(*s.LastGeneratedAt);
  o["config_status"] = s.ConfigStatus;
  if (s.ConfigError) o["config_error"] = *s.ConfigError;
  if (s.LastAppliedAt) o["last_applied_at"] = TimeJson(*s.LastAppliedAt);
  o["created_at"] = TimeJson(s.CreatedAt);
  o["updated_at"] = TimeJson(s.UpdatedAt);
  return o;
}

boost::json::object ToJson(const SiteResponse& s) {
  // The cast picks the Site overload; without it this function would call itself without end.
  boost::json::object o = ToJson(static_cast<const Site&>(s));
  if (!s.OwnerUsername.empty()) o["owner_username"] = s.OwnerUsername;
  return o;
}

}  // namespace models
