#pragma once
// The hosted site record, its answer form with the owner's name, the one
// column list every site read shares and the reader of that list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"
#include "db/rows.h"

namespace models {

// The fields of a site row, once for both forms: Text is std::string for
// a record that owns its values, std::string_view for one read in place.
template <class Text>
struct SiteFields {
  Text ID;
  Text Domain;
  Text OwnerID;
  Text Stack;  // "php", "node", "static", "proxy", "python"; stored as received
  Text PHPVersion;
  std::optional<int64_t> NodePort;
  Text Docroot;
  Text LogDir;
  bool SSLEnabled = false;
  std::optional<Text> SSLCertPath;
  std::optional<Text> SSLKeyPath;
  std::optional<std::vector<std::string>> Aliases;  // nullopt: column NULL
  bool IsActive = false;
  std::optional<Text> ConfigHash;
  std::optional<core::Time> LastGeneratedAt;
  Text ConfigStatus;
  std::optional<Text> ConfigError;
  std::optional<core::Time> LastAppliedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<core::Time> DeletedAt;  // never written to JSON
};

using Site = SiteFields<std::string>;

// A site as the reads answer it: with the owner's user name (empty when the
// owner row is gone).
struct SiteResponse : Site {
  std::string OwnerUsername;
};

// A site of a list answer, read in place: its texts are views into the
// result it came from, which the SiteList keeps, so a page of sites copies
// no value on its way from the result to the answer. Same layout as
// SiteResponse.
struct SiteResponseView : SiteFields<std::string_view> {
  std::string_view OwnerUsername;
};

// A page of sites together with the result its views point into.
struct SiteList {
  db::Rows rows;
  std::vector<SiteResponseView> items;
};

// The body of a site creation. Absent keys and JSON null leave a field unset;
// the defaults are filled from the owner when the row is written.
struct CreateSiteRequest {
  std::string Domain;
  std::string OwnerID;
  std::string Stack;
  std::string PHPVersion;  // empty: "0.0"
  std::optional<int64_t> NodePort;
  std::string Docroot;  // empty: /home/<owner>/sites/<domain>/public_html
  std::string LogDir;   // empty: /home/<owner>/sites/<domain>/logs
  std::optional<bool> SSLEnabled;
  std::optional<std::string> SSLCertPath;
  std::optional<std::string> SSLKeyPath;
  std::optional<std::vector<std::string>> Aliases;  // unset: "www." + domain; empty stays empty
};

// The body of a site update: every field unset (absent or null) keeps the
// stored value, so no nullable column can be cleared through it. The domain
// cannot be changed.
struct UpdateSiteRequest {
  std::optional<std::string> OwnerID;
  std::optional<std::string> Stack;
  std::optional<std::string> PHPVersion;
  std::optional<int64_t> NodePort;
  std::optional<std::string> Docroot;
  std::optional<std::string> LogDir;
  std::optional<bool> SSLEnabled;
  std::optional<std::string> SSLCertPath;
  std::optional<std::string> SSLKeyPath;
  std::optional<std::vector<std::string>> Aliases;  // present, even empty: replaces the list
  std::optional<bool> IsActive;
};

// The columns of a Site, in field order, for a statement whose sites row is
// aliased "s" (also the RETURNING list of the insert and the update).
struct SiteColumns {
  static constexpr std::string_view kList =
      "s.id::text, s.domain, s.owner_id::text, s.stack, s.php_version, s.node_port, s.docroot, s.log_dir, "
      "s.ssl_enabled, s.ssl_cert_path, s.ssl_key_path, s.aliases, s.is_active, s.config_hash, "
      "s.last_generated_at, s.config_status, s.config_error, s.last_applied_at, s.created_at, s.updated_at, "
      "s.deleted_at";
  static constexpr int kCount = db::CountColumns(kList);
};

// SiteColumns followed by the owner's user name; the statement joins the
// owner as "u" (LEFT JOIN user_account u ON u.id = s.owner_id).
struct SiteResponseColumns {
  static constexpr std::string_view kList =
      "s.id::text, s.domain, s.owner_id::text, s.stack, s.php_version, s.node_port, s.docroot, s.log_dir, "
      "s.ssl_enabled, s.ssl_cert_path, s.ssl_key_path, s.aliases, s.is_active, s.config_hash, "
      "s.last_generated_at, s.config_status, s.config_error, s.last_applied_at, s.created_at, s.updated_at, "
      "s.deleted_at, COALESCE(u.username, '')";
  static constexpr int kCount = db::CountColumns(kList);
};

core::Result<Site> ReadSite(const db::Row& row, int first = 0);
core::Result<SiteResponse> ReadSiteResponse(const db::Row& row, int first = 0);
// SiteResponseColumns in place; the views live as long as the row's result.
core::Result<SiteResponseView> ReadSiteResponseView(const db::Row& row, int first = 0);

// Keys in field order; absent optional values are left out, except aliases,
// which is null when the column was NULL.
template <class W>
void WriteJson(W& w, const Site& s);
// The keys of a Site followed by "owner_username" when it is not empty.
template <class W>
void WriteJson(W& w, const SiteResponse& s);
template <class W>
void WriteJson(W& w, const SiteResponseView& s);
// The value forms of the same layouts.
boost::json::object ToJson(const Site& s);
boost::json::object ToJson(const SiteResponse& s);

}  // namespace models
