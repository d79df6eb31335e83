/*
 * Turns database rows into the structs the job handlers work with. Each reader starts at column
 * `first`, takes values in the order of its column list and checks Done() before returning, so a
 * failed read gives an error instead of a half-filled struct. The calls must stay in step with the
 * list: two swapped text columns would land in each other's fields.
 */
#include "agent/jobs/rows.h"

#include <utility>

namespace agent::jobs {

// Goes over the row twice from the same `first`: this reader passes over the site's columns to
// reach the owner behind them, then models::ReadSite takes the site's own.
core::Result<SiteRow> ReadSiteRow(const db::Row& row, int first) {
  db::RecordReader r(row, SiteRowColumns::kCount, first);
  r.Skip(models::SiteColumns::kCount);  // the model's own reader takes these
  SiteRow s;
  s.OwnerSystemUsername = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  auto site = models::ReadSite(row, first);
  if (!site) return std::unexpected(site.error());
  // Assigns the models::Site part alone, so the owner name read above is kept.
  static_cast<models::Site&>(s) = std::move(*site);
  return s;
}

core::Result<ProvisioningTaskRow> ReadProvisioningTaskRow(const db::Row& row, int first) {
  db::RecordReader r(row, ProvisioningTaskRowColumns::kCount, first);
  ProvisioningTaskRow t;
  t.Status = r.String();
  t.UserID = r.String();
  t.SystemUsername = r.String();
  t.HomeDir = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

core::Result<ProvisioningStepRow> ReadProvisioningStepRow(const db::Row& row, int first) {
  db::RecordReader r(row, ProvisioningStepRowColumns::kCount, first);
  ProvisioningStepRow s;
  s.ID = r.String();
  s.Key = r.String();
  s.Status = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

core::Result<SiteFoldersRow> ReadSiteFolders(const db::Row& row, int first) {
  db::RecordReader r(row, SiteFoldersColumns::kCount, first);
  SiteFoldersRow f;
  f.Docroot = r.String();
  f.LogDir = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return f;
}

core::Result<SiteNamesRow> ReadSiteNames(const db::Row& row, int first) {
  db::RecordReader r(row, SiteNamesColumns::kCount, first);
  SiteNamesRow n;
  n.Domain = r.String();
  n.Aliases = r.TextArray();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

core::Result<DueCertificateRow> ReadDueCertificate(const db::Row& row, int first) {
  db::RecordReader r(row, DueCertificateColumns::kCount, first);
  DueCertificateRow c;
  c.ID = r.String();
  c.SiteID = r.String();
  c.Domains = r.TextArray();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return c;
}

}  // namespace agent::jobs
