#pragma once
// The fourteen routes of site databases: each operation exists once for the
// caller's own sites (user group) and once for any site (admin group). The
// handlers differ only in the scope they look the site up in (SiteInScope);
// the rest is shared.

#include <boost/asio/awaitable.hpp>

#include "controllers/request.h"
#include "http/context.h"
#include "services/database_service.h"
#include "services/site_service.h"

namespace controllers {

class DatabaseController {
 public:
  DatabaseController(services::DatabaseService& databases, services::SiteService& sites)
      : databases_(databases), sites_(sites) {}

  // user group: sites of the caller only
  boost::asio::awaitable<void> ListUserSiteDatabases(http::Context& c);
  boost::asio::awaitable<void> CreateUserSiteDatabase(http::Context& c);
  boost::asio::awaitable<void> DeleteUserSiteDatabase(http::Context& c);
  boost::asio::awaitable<void> CreateUserSiteDatabaseUser(http::Context& c);
  boost::asio::awaitable<void> SetUserSiteDatabaseUserPassword(http::Context& c);
  boost::asio::awaitable<void> DeleteUserSiteDatabaseUser(http::Context& c);
  boost::asio::awaitable<void> AssignUserSiteDatabaseUser(http::Context& c);

  // admin group: any live site
  boost::asio::awaitable<void> ListSiteDatabases(http::Context& c);
  boost::asio::awaitable<void> CreateSiteDatabase(http::Context& c);
  boost::asio::awaitable<void> DeleteSiteDatabase(http::Context& c);
  boost::asio::awaitable<void> CreateSiteDatabaseUser(http::Context& c);
  boost::asio::awaitable<void> SetSiteDatabaseUserPassword(http::Context& c);
  boost::asio::awaitable<void> DeleteSiteDatabaseUser(http::Context& c);
  boost::asio::awaitable<void> AssignSiteDatabaseUser(http::Context& c);

 private:
  boost::asio::awaitable<void> list(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> createDatabase(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> deleteDatabase(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> createUser(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> setUserPassword(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> deleteUser(http::Context& c, SiteScope scope);
  boost::asio::awaitable<void> assignUser(http::Context& c, SiteScope scope);

  services::DatabaseService& databases_;
  services::SiteService& sites_;
};

}  // namespace controllers
