#pragma once
// MySQL databases, accounts and grants of a site. The server never talks to
// MySQL: it records the desired state, queues one agent job per change on
// "database.action.requested" and writes one audit row per queued job. The
// agent runs the statements and moves the rows on.
//
// MySQL names are global on the node while rows belong to one site, so a
// name (or user@host account) that a live row of any site holds, or that the
// MySQL server keeps for itself, is refused with kErrDatabaseNameConflict.
// Account passwords travel only inside the job payload (which waits in
// job_outbox until Redis has taken it, as it then waits in its list): never
// into another table, an audit row, an answer or a log line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "events/job_outbox.h"
#include "models/site_database.h"
#include "services/mysql_rules.h"

namespace services {

// Identity of a database name or account that is already taken (answered 409).
inline constexpr std::string_view kErrDatabaseNameConflict = "database name conflict";

inline constexpr std::string_view kDatabaseActionEvent = "database.action.requested";
// The MySQL host of accounts created without one, and the host the front end
// connects to: the local machine by name.
inline constexpr std::string_view kLoopbackHost = "localhost";

class DatabaseService {
 public:
  DatabaseService(db::Pool& db, events::JobOutbox& events) : db_(db), events_(events) {}

  // Every operation takes a site that the caller has already resolved.
  boost::asio::awaitable<core::Result<models::SiteDatabaseSummary>> ListForSite(std::string siteID);
  boost::asio::awaitable<core::Result<models::SiteDatabase>> CreateDatabase(std::string siteID, std::string name,
                                                                            std::string charset,
                                                                            std::string collation);
  boost::asio::awaitable<core::Status> DeleteDatabase(std::string siteID, std::string databaseID);
  boost::asio::awaitable<core::Result<models::SiteDatabaseUser>> CreateUser(std::string siteID,
                                                                            std::string username,
                                                                            std::string password,
                                                                            std::string host);
  boost::asio::awaitable<core::Status> SetUserPassword(std::string siteID, std::string userID,
                                                       std::string password);
  boost::asio::awaitable<core::Status> DeleteUser(std::string siteID, std::string userID);
  boost::asio::awaitable<core::Result<models::SiteDatabaseGrant>> AssignUser(std::string siteID,
                                                                             std::string databaseID,
                                                                             std::string userID,
                                                                             std::vector<std::string> privileges);

 private:
  boost::asio::awaitable<core::Result<std::vector<models::SiteDatabase>>> listDatabases(const std::string& siteID);
  boost::asio::awaitable<core::Result<std::vector<models::SiteDatabaseUser>>> listUsers(const std::string& siteID);
  boost::asio::awaitable<core::Result<std::vector<models::SiteDatabaseGrant>>> listGrants(
      const std::string& siteID);
  boost::asio::awaitable<core::Result<models::SiteDatabase>> getDatabase(const std::string& siteID,
                                                                         const std::string& databaseID);
  boost::asio::awaitable<core::Result<models::SiteDatabaseUser>> getUser(const std::string& siteID,
                                                                         const std::string& userID);
  // Adds the job of one change to its transaction, commits both and then
  // writes the audit row. A job that cannot be stored fails the change with
  // it: nothing is committed that has no job.
  // Sets a row of `table` to "deleting" and queues its job in one transaction.
  boost::asio::awaitable<core::Status> markDeleting(std::string_view table, std::string id, std::string siteID,
                                                    std::string action, boost::json::object payload);
  boost::asio::awaitable<core::Status> queue(db::Tx& tx, std::string siteID, std::string action,
                                             boost::json::object payload);
  boost::asio::awaitable<void> audit(const boost::json::object& payload, std::string status);

  db::Pool& db_;
  events::JobOutbox& events_;
};

// The text form of a payload value for an audit column: "" when absent,
// strings as they are, anything else in its JSON form; trimmed, and "<nil>"
// counts as empty.
std::string auditString(const boost::json::object& payload, std::string_view key);
// The first of the keys whose auditString is not empty, else "".
std::string firstString(const boost::json::object& payload, std::initializer_list<std::string_view> keys);

}  // namespace services
