/*
 * Declares the coroutine handlers for the site routes, each taking the request context by
 * reference and returning no value. The class keeps no request state of its own, just the service
 * reference, so what a single request needs travels in its Context.
 */
#pragma once
// Site routes of both groups: the user routes act on the caller's own sites,
// the administrator routes on every site.

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/site_service.h"

namespace controllers {

class SiteController {
 public:
  // Stores the reference without owning it: the service must outlive this controller and any
  // handler coroutine that is still suspended.
  explicit SiteController(services::SiteService& sites) : sites_(sites) {}

  // user group
  boost::asio::awaitable<void> ListUserSites(http::Context& c);
  boost::asio::awaitable<void> GetUserSite(http::Context& c);
  boost::asio::awaitable<void> DeleteUserSite(http::Context& c);
  boost::asio::awaitable<void> ConfigureUserSite(http::Context& c);
  boost::asio::awaitable<void> RepairUserSite(http::Context& c);
  boost::asio::awaitable<void> GetUserSiteLogs(http::Context& c);
  boost::asio::awaitable<void> GetUserSiteNginxVhostConfig(http::Context& c);

  // administrator group
  boost::asio::awaitable<void> ListAllSites(http::Context& c);
  boost::asio::awaitable<void> GetSite(http::Context& c);
  boost::asio::awaitable<void> CreateSite(http::Context& c);
  boost::asio::awaitable<void> UpdateSite(http::Context& c);
  boost::asio::awaitable<void> DeleteSite(http::Context& c);
  boost::asio::awaitable<void> SuspendSite(http::Context& c);
  boost::asio::awaitable<void> UnsuspendSite(http::Context& c);
  boost::asio::awaitable<void> ConfigureSite(http::Context& c);
  boost::asio::awaitable<void> RepairSite(http::Context& c);
  boost::asio::awaitable<void> GetSiteLogs(http::Context& c);
  boost::asio::awaitable<void> GetSiteNginxVhostConfig(http::Context& c);

 private:
  // Differs from the public ConfigureUserSite by the case of the first letter and by the extra
  // flag; to C++ the two are unrelated functions, so mind the spelling when calling either.
  boost::asio::awaitable<void> configureUserSite(http::Context& c, bool repair);
  boost::asio::awaitable<void> configureSite(http::Context& c, bool repair);

  services::SiteService& sites_;
};

}  // namespace controllers
