#pragma once
// What the site handlers share: reading a site row with its owner's system
// name, the account's ids, and the vhost and pool files of a site.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/job.h"
#include "agent/jobs/site_layout.h"
#include "agent/jobs/vetted_site.h"

namespace agent::jobs {

// A site row as the site handlers load it (its config_status, config_hash
// and deleted_at are the row's own fields).
struct LoadedSite {
  SiteRow Row;
  bool Deleted = false;  // Row.DeletedAt is set
};

// The row, deleted or not; nullopt when there is none. Database errors fail.
boost::asio::awaitable<core::Result<std::optional<LoadedSite>>> LoadSite(db::Pool& db, std::string siteID);

// The ids of a panel account from the agent's passwd file; an account that
// is missing or not the panel's is refused (kErrRefusedRowValue).
core::Result<AccountIds> PanelAccountIds(const Paths& host, const std::string& username);

// The vhost files in the panel's folder that belong to the site: its
// "<domain>.conf" and any other whose first line names the site's id (left
// over from an earlier domain).
std::vector<std::string> SiteVhostFiles(const Paths& host, const std::string& siteID);
std::string VhostPath(const Paths& host, const std::string& domain);
// Every pool file of the site, for any installed PHP version.
std::vector<std::string> SitePoolFiles(const Paths& host, const std::string& siteID);

// `nginx -t`, then `nginx -s reload`; the text of the failing one, or "".
boost::asio::awaitable<std::string> TestAndReload(JobContext& ctx);

}  // namespace agent::jobs
