#pragma once
// The provisioning tasks of certificate requests, read back for the panel.
// The user group reaches the tasks of the caller's own sites; the admin
// group every task.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/site_service.h"
#include "services/ssl_provisioning_service.h"

namespace controllers {

class SslProvisioningController {
 public:
  SslProvisioningController(services::SslProvisioningService& provisioning, services::SiteService& sites)
      : provisioning_(provisioning), sites_(sites) {}

  // Admin group.
  boost::asio::awaitable<void> GetSiteProvisioningTasks(http::Context& c) { return tasks(c, false); }
  boost::asio::awaitable<void> GetSiteLatestProvisioningTask(http::Context& c) { return latest(c, false); }
  boost::asio::awaitable<void> GetProvisioningTask(http::Context& c) { return task(c, false); }
  // User group.
  boost::asio::awaitable<void> GetUserSiteProvisioningTasks(http::Context& c) { return tasks(c, true); }
  boost::asio::awaitable<void> GetUserSiteLatestProvisioningTask(http::Context& c) { return latest(c, true); }
  boost::asio::awaitable<void> GetUserProvisioningTask(http::Context& c) { return task(c, true); }

 private:
  boost::asio::awaitable<void> tasks(http::Context& c, bool ownSitesOnly);
  boost::asio::awaitable<void> latest(http::Context& c, bool ownSitesOnly);
  boost::asio::awaitable<void> task(http::Context& c, bool ownSitesOnly);
  // The site id of the path; on the user group only when the site is the
  // caller's own and live. Otherwise answers and returns nullopt.
  boost::asio::awaitable<std::optional<std::string>> siteOf(http::Context& c, bool ownSitesOnly);

  services::SslProvisioningService& provisioning_;
  services::SiteService& sites_;
};

}  // namespace controllers
