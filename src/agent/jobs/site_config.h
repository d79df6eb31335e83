#pragma once
// The configuration run of a site, shared by "site.config.requested" and
// the certificate jobs, which reconfigure the site once its files are in
// place: one code path writes every vhost, so a certificate job cannot
// render a site differently from a configuration job.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/job.h"
#include "agent/jobs/site_common.h"

namespace agent::jobs {

struct LockedSite {
  Locks::Held Held;               // the owner (when the row names a valid one), the site, nginx
  std::optional<LoadedSite> Site;  // nullopt: the row is gone or deleted
};

// Takes the site's locks (the site and nginx, then with the owner once the
// row names it) and reads the row again under them.
boost::asio::awaitable<core::Result<LockedSite>> LockSite(JobContext& ctx, const std::string& siteID);

// Checks the row, writes the site's folders, vhost and pool, tests and
// reloads nginx (the old files put back when it refuses) and writes the
// row's configuration columns. The answer is "" when the site was applied,
// else the text written to config_error; an error is the database's.
// `reload` tests and reloads nginx even when no file changed (new
// certificate files at the same paths). The caller holds LockSite's locks.
boost::asio::awaitable<core::Result<std::string>> ConfigureLockedSite(JobContext& ctx, const LoadedSite& site,
                                                                      bool repair, bool reload);

}  // namespace agent::jobs
