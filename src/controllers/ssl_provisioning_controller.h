#pragma once
// The provisioning tasks of certificate requests, read back for the panel.
// The user group reaches the tasks of the caller's own sites; the admin
// group every task.

#include <boost/asio/awaitable.hpp>

#include "controllers/request.h"
#include "http/context.h"
#include "services/site_service.h"
#include "services/ssl_provisioning_service.h"

namespace controllers {

class SslProvisioningController {
 public:
  SslProvisioningController(services::SslProvisioningService& provisioning, services::SiteService& sites)
      : provisioning_(provisioning), sites_(sites) {}

  // Admin group.
  boost::asio::awaitable<void> GetSiteProvisioningTasks(http::Context& c) { return tasks(c, SiteScope::Any); }
  boost::asio::awaitable<void> GetSiteLatestProvisioningTask(http::Context& c) { return latest(c, SiteScope::Any); }
  boost::asio::awaitable<void> GetProvisioningTask(http::Context& c) { return task(c, SiteScope::Any); }
  // User group.
  boost::asio::awaitable<void> GetUserSiteProvisioningTasks(http::Context& c) { return tasks(c, SiteScope::Own); }
  boost::asio::awaitable<void> GetUserSiteLatestProvisioningTask(http::Context& c) { return latest(c, SiteScope::Own); }
  boost::asio::awaitable<void> GetUserProvisioningTask(http::Context& c) { return task(c, SiteScope::Own); }

 private:
  boost::asio::awaitable<void> tasks(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> latest(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> task(http::Context& c, SiteScope scope);

  services::SslProvisioningService& provisioning_;
  services::SiteService& sites_;
};

}  // namespace controllers
