#pragma once
// Hosted sites: the rows in PostgreSQL and the agent jobs that make the node
// follow them, plus the site lookups every site-scoped feature resolves its
// site through.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/pool.h"
#include "events/job_outbox.h"
#include "models/site.h"
#include "services/host_name.h"
#include "services/site_log_service.h"

namespace services {

// The one role that reaches every site; every other role reaches its own.
inline constexpr std::string_view kSiteAdminRole = "system_admin";

// Identity of a site field that breaks its rule (a domain or alias that is
// not a host name, an unsafe path, a stack, port or PHP version outside its
// set), answered 400 "invalid request body: ..."; the text names the field.
inline constexpr std::string_view kErrInvalidSiteField = "invalid site field";

class SiteService {
 public:
  SiteService(db::Pool& db, events::JobOutbox& events) : db_(db), events_(events) {}

  // The live site with this id. Not found (also soft-deleted) is the no-rows
  // error; every other database error, among them an id that is not a UUID,
  // comes back unchanged.
  boost::asio::awaitable<core::Result<models::SiteResponse>> GetSiteByID(std::string siteID);
  // The same, for a site of this owner only: a foreign site is not found in
  // exactly the same way as a missing one.
  boost::asio::awaitable<core::Result<models::SiteResponse>> GetSiteByIDAndOwner(std::string siteID,
                                                                                std::string ownerID);
  // The accessible-site rule: the role exactly "system_admin" reaches any
  // live site, every other role only its own. The lookup's error comes back
  // unchanged; each caller decides what to answer.
  boost::asio::awaitable<core::Result<models::SiteResponse>> GetAccessibleSite(std::string siteID,
                                                                              std::string userID,
                                                                              std::string role);
  // The disk quota of a live owner in bytes: account_storage_gb when above 0,
  // else the runtime's disk_quota_mb when above 0, else 0 (also for a user
  // that does not exist).
  boost::asio::awaitable<core::Result<int64_t>> GetOwnerDiskQuotaBytes(std::string ownerID);

  // Newest first; an empty stack filter lists every stack. Limit and offset
  // reach PostgreSQL unchanged (a negative one fails the query).
  boost::asio::awaitable<core::Result<models::SiteList>> ListAllSites(int64_t limit, int64_t offset,
                                                                           std::string stack);
  boost::asio::awaitable<core::Result<models::SiteList>> ListSitesByOwner(std::string ownerID, int64_t limit,
                                                                               int64_t offset);

  // The site row and the owner's counter in one transaction. No job is
  // queued. A field that breaks its rule (ValidateCreateSite) fails with
  // kErrInvalidSiteField before the database is touched.
  boost::asio::awaitable<core::Result<models::Site>> CreateSite(models::CreateSiteRequest req);
  // The given values over the stored ones; an owner change moves one unit of
  // the site counter, in the same transaction, under a lock of the row.
  // Given values are checked first (ValidateUpdateSite).
  boost::asio::awaitable<core::Result<models::Site>> UpdateSite(std::string siteID, models::UpdateSiteRequest req);
  // Soft delete, counter and the deletion job in one transaction.
  boost::asio::awaitable<core::Status> DeleteSite(std::string siteID);
  boost::asio::awaitable<core::Status> DeleteSiteByOwner(std::string siteID, std::string ownerID);
  // One statement on the live row; an id that matches none succeeds.
  boost::asio::awaitable<core::Status> SuspendSite(std::string siteID);
  boost::asio::awaitable<core::Status> UnsuspendSite(std::string siteID);
  // config_status "generating" and the configuration job in one
  // transaction.
  boost::asio::awaitable<core::Status> ConfigureSite(std::string siteID);
  boost::asio::awaitable<core::Status> RepairSite(std::string siteID);

  // The tail of one of the site's logs. File problems are reported in the
  // answer, site and database problems fail.
  boost::asio::awaitable<core::Result<SiteLogResponse>> GetSiteLogs(std::string siteID, std::string logType,
                                                                    int64_t limit);
  boost::asio::awaitable<core::Result<SiteLogResponse>> GetSiteLogsByOwner(std::string siteID,
                                                                           std::string ownerID,
                                                                           std::string logType, int64_t limit);
  // The deployed virtual host of the site, or the one the oldest runtime
  // would hold for it.
  boost::asio::awaitable<core::Result<SiteNginxVhostConfig>> GetSiteNginxVhostConfig(std::string siteID);

 private:
  boost::asio::awaitable<core::Status> deleteSite(std::string siteID, std::string ownerID);
  boost::asio::awaitable<core::Status> queueSiteConfig(std::string siteID, std::string_view action, bool repair);
  boost::asio::awaitable<core::Result<models::SiteList>> listSites(std::string sql, std::vector<db::Param> params);
  boost::asio::awaitable<core::Result<SiteLogResponse>> readSiteLogs(models::SiteResponse site,
                                                                     std::string logType, int64_t limit);
  boost::asio::awaitable<core::Result<SiteNginxVhostConfig>> getSiteNginxVhostConfigFromRuntime(
      std::string siteID);

 private:
  db::Pool& db_;
  events::JobOutbox& events_;
};

// A folder of the site on the node (docroot, log_dir): the agent writes it
// into nginx's configuration and creates and chowns it as root. It must be
// absolute and already clean ("/a/./b", "/a//b", "/a/" are refused), hold no
// control character, white space or any of ; { } " ' ` $ \ #, and be neither
// "/" nor at or below a system folder (/etc, /usr, /bin, /sbin, /lib,
// /lib32, /lib64, /libx32, /boot, /dev, /proc, /sys, /run, /root).
core::Status ValidateSitePath(std::string_view field, std::string_view path);
// A certificate or key path of the site: the same character rules (it goes
// into nginx's configuration too), but system folders are allowed: the
// certificates live below /etc.
core::Status ValidateSiteFilePath(std::string_view field, std::string_view path);

// The declared rules of the site bodies, checked before any database work:
// domain and aliases host names, stack one of "php", "node", "static",
// "proxy", "python" (required on create), node_port 1 to 65535, php_version
// only digits and dots (at most 16; empty allowed), the paths above (an empty
// docroot or log_dir on create means the default). Failures carry
// kErrInvalidSiteField.
core::Status ValidateCreateSite(const models::CreateSiteRequest& req);
core::Status ValidateUpdateSite(const models::UpdateSiteRequest& req);

}  // namespace services
