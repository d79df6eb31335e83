#pragma once
// Backups of a site: create, list, read and download. Each route is
// registered in the user group and in the admin group with the same handler;
// the caller's role decides which sites it reaches.

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/site_backup_service.h"

namespace controllers {

class SiteBackupController {
 public:
  explicit SiteBackupController(services::SiteBackupService& backups) : backups_(backups) {}

  boost::asio::awaitable<void> List(http::Context& c);
  boost::asio::awaitable<void> Create(http::Context& c);
  boost::asio::awaitable<void> Get(http::Context& c);
  boost::asio::awaitable<void> Download(http::Context& c);

 private:
  services::SiteBackupService& backups_;
};

}  // namespace controllers
