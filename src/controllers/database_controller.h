#pragma once
// The fourteen routes of site databases: each operation exists once for the
// caller's own sites (user group) and once for any site (admin group). The
// handlers differ only in how the site is resolved; the rest is shared.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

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

  // Who asks for which site, before the site is looked up.
  struct SiteRequest {
    std::string siteID;
    std::optional<std::string> ownerID;  // user group: the caller; admin group: none
  };

 private:
  enum class Group { User, Admin };

  boost::asio::awaitable<void> list(http::Context& c, Group g);
  boost::asio::awaitable<void> createDatabase(http::Context& c, Group g);
  boost::asio::awaitable<void> deleteDatabase(http::Context& c, Group g);
  boost::asio::awaitable<void> createUser(http::Context& c, Group g);
  boost::asio::awaitable<void> setUserPassword(http::Context& c, Group g);
  boost::asio::awaitable<void> deleteUser(http::Context& c, Group g);
  boost::asio::awaitable<void> assignUser(http::Context& c, Group g);

  // The caller and the path's site id; answers 401 or 400 and returns
  // nullopt when either is missing.
  std::optional<SiteRequest> siteRequest(http::Context& c, Group g);
  // The live site's id (requireUserSite / requireAdminSite); answers 404
  // "site not found" and returns nullopt when the lookup fails.
  boost::asio::awaitable<std::optional<std::string>> resolveSite(http::Context& c, SiteRequest req);

  services::DatabaseService& databases_;
  services::SiteService& sites_;
};

}  // namespace controllers
