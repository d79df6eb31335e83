/*
 * Reads site rows into three record forms and writes those forms as JSON. One template, readSite,
 * takes the columns the forms share, and one template, siteFields, writes their keys, so the
 * owning and the in-place form cannot drift apart. The readers add the owner's name after the
 * shared columns where the form has one, then check Done before returning the record. The writers
 * open and close the object themselves, which leaves room for that extra key.
 */
#include "models/site.h"

#include <boost/json.hpp>

#include "core/json_writer.h"

namespace models {

namespace {

// aliases: NULL stays apart from an empty list.
core::Result<std::optional<std::vector<std::string>>> aliasesColumn(const db::Row& row, int col) {
  if (row.IsNull(col)) return std::nullopt;
  return row.TextArray(col);
}

// A text column into an owning record (a copy) or a view record (in place).
void text(db::RecordReader& r, std::string& f) { f = r.String(); }
void text(db::RecordReader& r, std::string_view& f) { f = r.View(); }
void text(db::RecordReader& r, std::optional<std::string>& f) { f = r.OptString(); }
void text(db::RecordReader& r, std::optional<std::string_view>& f) { f = r.OptView(); }

// The one column order of both forms.
template <class S>
void readSite(db::RecordReader& r, S& s) {
  // Reads go by position, so these 21 steps must keep the order of SiteColumns::kList, and a
  // column added there needs its step at the same place here. Two neighbours of the same type,
  // such as docroot and log_dir, could be swapped without a type mismatch to reveal it.
  text(r, s.ID);
  text(r, s.Domain);
  text(r, s.OwnerID);
  text(r, s.Stack);
  text(r, s.PHPVersion);
  s.NodePort = r.OptInt();
  text(r, s.Docroot);
  text(r, s.LogDir);
  s.SSLEnabled = r.Bool();
  text(r, s.SSLCertPath);
  text(r, s.SSLKeyPath);
  // Aliases is a vector of owning strings in both forms, so even the view form copies these texts.
  s.Aliases = r.Column(aliasesColumn, "read aliases: ");
  s.IsActive = r.Bool();
  text(r, s.ConfigHash);
  s.LastGeneratedAt = r.OptTime();
  text(r, s.ConfigStatus);
  text(r, s.ConfigError);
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
  // The reads above return plain values, so a failure shows only here; s must not be used before
  // this check.
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

core::Result<SiteResponse> ReadSiteResponse(const db::Row& row, int first) {
  db::RecordReader r(row, SiteResponseColumns::kCount, first);
  SiteResponse s;
  readSite(r, s);
  // This is column 22, after the 21 that readSite takes, so it has to be read last. COALESCE in
  // the column list turns a missing owner into an empty string, which is why a plain String read
  // suffices.
  s.OwnerUsername = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

core::Result<SiteResponseView> ReadSiteResponseView(const db::Row& row, int first) {
  db::RecordReader r(row, SiteResponseColumns::kCount, first);
  SiteResponseView s;
  readSite(r, s);
  text(r, s.OwnerUsername);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

namespace {

// S is a Site or a SiteResponseView: one layout for both.
template <class W, class S>
void siteFields(W& w, const S& s) {
  w.Field("id", s.ID);
  w.Field("domain", s.Domain);
  w.Field("owner_id", s.OwnerID);
  w.Field("stack", s.Stack);
  w.Field("php_version", s.PHPVersion);
  if (s.NodePort) w.Field("node_port", *s.NodePort);
  w.Field("docroot", s.Docroot);
  w.Field("log_dir", s.LogDir);
  w.Field("ssl_enabled", s.SSLEnabled);
  if (s.SSLCertPath) w.Field("ssl_cert_path", *s.SSLCertPath);
  if (s.SSLKeyPath) w.Field("ssl_key_path", *s.SSLKeyPath);
  // Passed as the optional itself, not unwrapped behind a test like the others, so the key is
  // present even without a value.
  w.Field("aliases", s.Aliases);
  w.Field("is_active", s.IsActive);
  if (s.ConfigHash) w.Field("config_hash", *s.ConfigHash);
  if (s.LastGeneratedAt) w.Field("last_generated_at", *s.LastGeneratedAt);
  w.Field("config_status", s.ConfigStatus);
  if (s.ConfigError) w.Field("config_error", *s.ConfigError);
  if (s.LastAppliedAt) w.Field("last_applied_at", *s.LastAppliedAt);
  w.Field("created_at", s.CreatedAt);
  w.Field("updated_at", s.UpdatedAt);
}

}  // namespace

template <class W>
void WriteJson(W& w, const Site& s) {
  w.BeginObject();
  siteFields(w, s);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteResponse& s) {
  w.BeginObject();
  siteFields(w, s);
  if (!s.OwnerUsername.empty()) w.Field("owner_username", s.OwnerUsername);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteResponseView& s) {
  w.BeginObject();
  siteFields(w, s);
  if (!s.OwnerUsername.empty()) w.Field("owner_username", s.OwnerUsername);
  w.EndObject();
}

// The WriteJson templates are defined here and only declared in the header, so a writer type used
// from another source file needs its instantiation in this one.
QM_JSON_RECORD(Site)
QM_JSON_RECORD(SiteResponse)
// Only list answers write the view form.
template void WriteJson<::json::Writer>(::json::Writer&, const SiteResponseView&);

}  // namespace models
