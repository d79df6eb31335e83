#pragma once
// The rows the job handlers read, each with its one column list and its one
// reader (db::RecordReader, the server's pattern). A statement stays beside
// the handler that runs it and names the list; no handler reads a row by
// column numbers of its own. Every value read is still unchecked: the
// handlers check it again before it reaches a command, a path or nginx.

#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/vetted_site.h"
#include "core/error.h"
#include "db/record_reader.h"
#include "db/rows.h"
#include "models/site.h"

namespace agent::jobs {

// A sites row with its owner's system name: models::SiteColumns (sites
// aliased "s"), then kOwner; the statement joins account_runtime as "r".
struct SiteRowColumns {
  static constexpr std::string_view kOwner = "COALESCE(r.system_username, '')";
  static constexpr int kCount = models::SiteColumns::kCount + db::CountColumns(kOwner);
};
core::Result<SiteRow> ReadSiteRow(const db::Row& row, int first = 0);

// A provisioning task with its live account and that account's runtime row
// (tasks "t", user_account "u", account_runtime "r").
struct ProvisioningTaskRow {
  std::string Status;
  std::string UserID;
  std::string SystemUsername;  // "" when the account has no runtime row
  std::string HomeDir;         // "" when the account has no runtime row
};
struct ProvisioningTaskRowColumns {
  static constexpr std::string_view kList =
      "t.status, u.id::text, COALESCE(r.system_username, ''), COALESCE(r.home_dir, '')";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<ProvisioningTaskRow> ReadProvisioningTaskRow(const db::Row& row, int first = 0);

// A step of a provisioning task, as the handler walks them.
struct ProvisioningStepRow {
  std::string ID;
  std::string Key;
  std::string Status;
};
struct ProvisioningStepRowColumns {
  static constexpr std::string_view kList = "id::text, step_key, status";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<ProvisioningStepRow> ReadProvisioningStepRow(const db::Row& row, int first = 0);

// A record of one text column (the lists below): "" when NULL.
template <class Columns>
core::Result<std::string> ReadText(const db::Row& row, int first = 0) {
  static_assert(Columns::kCount == 1);
  db::RecordReader r(row, Columns::kCount, first);
  std::string v = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return v;
}

// The system name an account_runtime row ("r") kept.
struct SystemUsernameColumns {
  static constexpr std::string_view kList = "r.system_username";
  static constexpr int kCount = db::CountColumns(kList);
};

// The id of a row (a site, a runtime).
struct RowIDColumns {
  static constexpr std::string_view kList = "id::text";
  static constexpr int kCount = db::CountColumns(kList);
};

// The systemd unit a nginx_runtimes row names (checked by the handler).
struct RuntimeServiceColumns {
  static constexpr std::string_view kList = "nginx_service_name";
  static constexpr int kCount = db::CountColumns(kList);
};

// The folders of another site, which a deletion must not move.
struct SiteFoldersRow {
  std::string Docroot;
  std::string LogDir;
};
struct SiteFoldersColumns {
  static constexpr std::string_view kList = "docroot, log_dir";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<SiteFoldersRow> ReadSiteFolders(const db::Row& row, int first = 0);

// The server names of another site, which this one must not share.
struct SiteNamesRow {
  std::string Domain;
  std::vector<std::string> Aliases;  // NULL gives none
};
struct SiteNamesColumns {
  static constexpr std::string_view kList = "domain, aliases";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<SiteNamesRow> ReadSiteNames(const db::Row& row, int first = 0);

// The domain of a live site in lower case, as vhost file names are.
struct LowerDomainColumns {
  static constexpr std::string_view kList = "lower(domain)";
  static constexpr int kCount = db::CountColumns(kList);
};

// The status of a row.
struct StatusColumns {
  static constexpr std::string_view kList = "status";
  static constexpr int kCount = db::CountColumns(kList);
};

// An issued certificate due for renewal ("c"), with what it was asked for.
struct DueCertificateRow {
  std::string ID;
  std::string SiteID;
  std::vector<std::string> Domains;
};
struct DueCertificateColumns {
  static constexpr std::string_view kList = "c.id::text, c.site_id::text, c.domains";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<DueCertificateRow> ReadDueCertificate(const db::Row& row, int first = 0);

}  // namespace agent::jobs
