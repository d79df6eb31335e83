#include "services/database_service.h"
#include "services/mysql_rules.h"

#include "core/text.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/json.hpp>

#include "core/log.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kBadDatabaseName =
    "database name may only contain letters, numbers, and underscores, up to 64 characters";
constexpr std::string_view kBadUsername =
    "database username may only contain letters, numbers, and underscores, up to 64 characters";
constexpr std::string_view kBadCharset =
    "charset may only contain letters, numbers, and underscores, up to 64 characters";
constexpr std::string_view kBadCollation =
    "collation may only contain letters, numbers, and underscores, up to 64 characters";
constexpr std::string_view kBadHost =
    "host may only contain letters, numbers, '.', '-', '%', '_' and ':', up to 255 characters";
constexpr std::string_view kPasswordRequired = "password is required";
constexpr std::string_view kDatabaseNotFound = "database not found";
constexpr std::string_view kUserNotFound = "database user not found";

constexpr std::string_view kDefaultCharset = "utf8mb4";
constexpr std::string_view kDefaultCollation = "utf8mb4_unicode_ci";

bool uniqueViolation(const core::Error& e) { return e.sqlState == "23505"; }

}  // namespace

std::string auditString(const boost::json::object& payload, std::string_view key) {
  auto it = payload.find(key);
  if (it == payload.end()) return "";
  std::string text;
  if (it->value().is_string()) {
    text = std::string(it->value().get_string());
  } else if (!it->value().is_null()) {
    text = boost::json::serialize(it->value());
  }
  text = std::string(core::TrimSpace(text));
  if (text == "<nil>") return "";
  return text;
}

std::string firstString(const boost::json::object& payload, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (auto s = auditString(payload, key); !s.empty()) return s;
  }
  return "";
}

// --- reads -------------------------------------------------------------------

asio::awaitable<core::Result<std::vector<models::SiteDatabase>>> DatabaseService::listDatabases(
    const std::string& siteID) {
  std::string sql = fmt::format(
      "SELECT {} FROM site_databases WHERE site_id = $1::uuid AND deleted_at IS NULL ORDER BY created_at DESC",
      models::SiteDatabaseColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return db::ReadAll(*rows, models::ReadSiteDatabase);
}

asio::awaitable<core::Result<std::vector<models::SiteDatabaseUser>>> DatabaseService::listUsers(
    const std::string& siteID) {
  std::string sql = fmt::format(
      "SELECT {} FROM site_database_users WHERE site_id = $1::uuid AND deleted_at IS NULL "
      "ORDER BY created_at DESC",
      models::SiteDatabaseUserColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return db::ReadAll(*rows, models::ReadSiteDatabaseUser);
}

asio::awaitable<core::Result<std::vector<models::SiteDatabaseGrant>>> DatabaseService::listGrants(
    const std::string& siteID) {
  std::string sql = fmt::format(
      "SELECT {} FROM site_database_grants g "
      "JOIN site_databases d ON d.id = g.database_id AND d.deleted_at IS NULL "
      "JOIN site_database_users u ON u.id = g.user_id AND u.deleted_at IS NULL "
      "WHERE g.site_id = $1::uuid AND g.deleted_at IS NULL ORDER BY g.created_at DESC",
      models::SiteDatabaseGrantColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return std::unexpected(rows.error());
  co_return db::ReadAll(*rows, models::ReadSiteDatabaseGrant);
}

asio::awaitable<core::Result<models::SiteDatabase>> DatabaseService::getDatabase(const std::string& siteID,
                                                                                const std::string& databaseID) {
  std::string sql = fmt::format(
      "SELECT {} FROM site_databases WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
      models::SiteDatabaseColumns::kList);
  auto row = co_await db_.QueryRow(sql, databaseID, siteID);
  if (!row) {
    if (core::Is(row.error(), core::kErrNoRows)) co_return core::Fail(std::string(kDatabaseNotFound));
    co_return std::unexpected(row.error());
  }
  co_return models::ReadSiteDatabase(*row);
}

asio::awaitable<core::Result<models::SiteDatabaseUser>> DatabaseService::getUser(const std::string& siteID,
                                                                                const std::string& userID) {
  std::string sql = fmt::format(
      "SELECT {} FROM site_database_users WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
      models::SiteDatabaseUserColumns::kList);
  auto row = co_await db_.QueryRow(sql, userID, siteID);
  if (!row) {
    if (core::Is(row.error(), core::kErrNoRows)) co_return core::Fail(std::string(kUserNotFound));
    co_return std::unexpected(row.error());
  }
  co_return models::ReadSiteDatabaseUser(*row);
}

asio::awaitable<core::Result<models::SiteDatabaseSummary>> DatabaseService::ListForSite(std::string siteID) {
  models::SiteDatabaseSummary s;
  auto dbs = co_await listDatabases(siteID);
  if (!dbs) co_return std::unexpected(dbs.error());
  auto users = co_await listUsers(siteID);
  if (!users) co_return std::unexpected(users.error());
  auto grants = co_await listGrants(siteID);
  if (!grants) co_return std::unexpected(grants.error());
  s.Databases = std::move(*dbs);
  s.Users = std::move(*users);
  s.Grants = std::move(*grants);
  s.ConnectionInfo.Host = std::string(kLoopbackHost);
  for (const auto& d : s.Databases) s.ConnectionInfo.DatabaseNames.push_back(d.Name);
  for (const auto& u : s.Users) s.ConnectionInfo.DatabaseUsers.push_back(fmt::format("{}@{}", u.Username, u.Host));
  co_return s;
}

// --- changes -------------------------------------------------------------------

asio::awaitable<core::Result<models::SiteDatabase>> DatabaseService::CreateDatabase(std::string siteID,
                                                                                   std::string name,
                                                                                   std::string charset,
                                                                                   std::string collation) {
  name = std::string(core::TrimSpace(name));
  if (!IsMySQLName(name)) co_return core::Fail(std::string(kBadDatabaseName));
  if (IsReservedMySQLName(name))
    co_return core::Fail(fmt::format("database name {} is reserved by the MySQL server", name),
                         kErrDatabaseNameConflict, core::ErrorKind::Conflict);
  // Charset and collation end up in the agent's CREATE DATABASE as text.
  charset = std::string(core::TrimSpace(charset));
  if (charset.empty()) charset = kDefaultCharset;
  if (!IsMySQLName(charset)) co_return core::Fail(std::string(kBadCharset));
  collation = std::string(core::TrimSpace(collation));
  if (collation.empty()) collation = kDefaultCollation;
  if (!IsMySQLName(collation)) co_return core::Fail(std::string(kBadCollation));

  std::string sql = fmt::format(
      "INSERT INTO site_databases (site_id, name, engine, charset, db_collation, status, created_at, updated_at) "
      "VALUES ($1::uuid, $2, 'mysql', $3, $4, 'pending', NOW(), NOW()) RETURNING {}",
      models::SiteDatabaseColumns::kList);
  // The row change and its job commit together.
  auto tx = co_await db_.Begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto row = co_await tx->QueryRow(sql, siteID, name, charset, collation);
  if (!row) {
    // The live-name index holds one row per name across every site.
    if (uniqueViolation(row.error()))
      co_return core::Fail(fmt::format("database name {} is already in use", name), kErrDatabaseNameConflict, core::ErrorKind::Conflict);
    co_return std::unexpected(row.error());
  }
  auto read = models::ReadSiteDatabase(*row);
  if (!read) co_return std::unexpected(read.error());
  auto d = std::move(*read);

  boost::json::object payload;
  payload["database_id"] = d.ID;
  payload["name"] = d.Name;
  payload["charset"] = d.Charset;
  payload["collation"] = d.Collation;
  if (auto st = co_await queue(*tx, siteID, "create_database", std::move(payload)); !st)
    co_return std::unexpected(st.error());
  co_return d;
}

asio::awaitable<core::Status> DatabaseService::DeleteDatabase(std::string siteID, std::string databaseID) {
  auto d = co_await getDatabase(siteID, databaseID);
  if (!d) co_return std::unexpected(d.error());
  boost::json::object payload;
  payload["database_id"] = d->ID;
  payload["name"] = d->Name;
  co_return co_await markDeleting("site_databases", d->ID, std::move(siteID), "delete_database", std::move(payload));
}

asio::awaitable<core::Result<models::SiteDatabaseUser>> DatabaseService::CreateUser(std::string siteID,
                                                                                   std::string username,
                                                                                   std::string password,
                                                                                   std::string host) {
  username = std::string(core::TrimSpace(username));
  if (!IsMySQLName(username)) co_return core::Fail(std::string(kBadUsername));
  if (IsReservedMySQLName(username))
    co_return core::Fail(fmt::format("database username {} is reserved by the MySQL server", username),
                         kErrDatabaseNameConflict, core::ErrorKind::Conflict);
  if (core::TrimSpace(password).empty()) co_return core::Fail(std::string(kPasswordRequired));
  host = std::string(core::TrimSpace(host));
  if (host.empty()) host = kLoopbackHost;
  // The host becomes part of the account name in the agent's statements.
  if (!IsMySQLHost(host)) co_return core::Fail(std::string(kBadHost));

  std::string sql = fmt::format(
      "INSERT INTO site_database_users (site_id, username, host, status, created_at, updated_at) "
      "VALUES ($1::uuid, $2, $3, 'pending', NOW(), NOW()) RETURNING {}",
      models::SiteDatabaseUserColumns::kList);
  // The row change and its job commit together.
  auto tx = co_await db_.Begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto row = co_await tx->QueryRow(sql, siteID, username, host);
  if (!row) {
    if (uniqueViolation(row.error()))
      co_return core::Fail(fmt::format("database user {}@{} already exists", username, host),
                           kErrDatabaseNameConflict, core::ErrorKind::Conflict);
    co_return std::unexpected(row.error());
  }
  auto read = models::ReadSiteDatabaseUser(*row);
  if (!read) co_return std::unexpected(read.error());
  auto u = std::move(*read);

  boost::json::object payload;
  payload["user_id"] = u.ID;
  payload["username"] = u.Username;
  payload["host"] = u.Host;
  payload["password"] = password;  // as received, blanks included
  if (auto st = co_await queue(*tx, siteID, "create_user", std::move(payload)); !st)
    co_return std::unexpected(st.error());
  co_return u;
}

asio::awaitable<core::Status> DatabaseService::SetUserPassword(std::string siteID, std::string userID,
                                                               std::string password) {
  auto u = co_await getUser(siteID, userID);
  if (!u) co_return std::unexpected(u.error());
  if (core::TrimSpace(password).empty()) co_return core::Fail(std::string(kPasswordRequired));
  // The row change and its job commit together.
  auto tx = co_await db_.Begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto n = co_await tx->Exec(
      "UPDATE site_database_users SET status = 'updating', error_message = NULL, updated_at = NOW() "
      "WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
      u->ID, siteID);
  if (!n) co_return std::unexpected(n.error());

  boost::json::object payload;
  payload["user_id"] = u->ID;
  payload["username"] = u->Username;
  payload["host"] = u->Host;
  payload["password"] = password;
  if (auto st = co_await queue(*tx, siteID, "set_password", std::move(payload)); !st)
    co_return std::unexpected(st.error());
  co_return core::Status{};
}

asio::awaitable<core::Status> DatabaseService::DeleteUser(std::string siteID, std::string userID) {
  auto u = co_await getUser(siteID, userID);
  if (!u) co_return std::unexpected(u.error());
  boost::json::object payload;
  payload["user_id"] = u->ID;
  payload["username"] = u->Username;
  payload["host"] = u->Host;
  co_return co_await markDeleting("site_database_users", u->ID, std::move(siteID), "delete_user", std::move(payload));
}

asio::awaitable<core::Result<models::SiteDatabaseGrant>> DatabaseService::AssignUser(
    std::string siteID, std::string databaseID, std::string userID, std::vector<std::string> privileges) {
  // The agent writes these names into its GRANT statement as text; they are
  // refused before any database work.
  if (privileges.empty()) privileges = {"ALL"};
  if (auto st = ValidateGrantPrivileges(privileges); !st) co_return std::unexpected(st.error());
  auto d = co_await getDatabase(siteID, databaseID);
  if (!d) co_return std::unexpected(d.error());
  auto u = co_await getUser(siteID, userID);
  if (!u) co_return std::unexpected(u.error());

  // One live grant per (database, user): a second assignment replaces the
  // privileges of the first through the partial unique index.
  std::string sql = fmt::format(
      "WITH g AS (INSERT INTO site_database_grants (site_id, database_id, user_id, privileges, status, "
      "created_at, updated_at) VALUES ($1::uuid, $2::uuid, $3::uuid, $4::text[], 'pending', NOW(), NOW()) "
      "ON CONFLICT (database_id, user_id) WHERE deleted_at IS NULL DO UPDATE SET "
      "privileges = EXCLUDED.privileges, status = 'pending', error_message = NULL, updated_at = NOW() "
      "RETURNING *) "
      "SELECT {} FROM g JOIN site_databases d ON d.id = g.database_id "
      "JOIN site_database_users u ON u.id = g.user_id",
      models::SiteDatabaseGrantColumns::kList);
  // The row change and its job commit together.
  auto tx = co_await db_.Begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto row = co_await tx->QueryRow(sql, siteID, d->ID, u->ID, privileges);
  if (!row) co_return std::unexpected(row.error());
  auto read = models::ReadSiteDatabaseGrant(*row);
  if (!read) co_return std::unexpected(read.error());
  auto g = std::move(*read);

  boost::json::object payload;
  payload["grant_id"] = g.ID;
  payload["database_id"] = g.DatabaseID;
  payload["user_id"] = g.UserID;
  payload["database"] = g.DatabaseName;
  payload["username"] = g.Username;
  payload["host"] = g.Host;
  boost::json::array privs;
  for (const auto& p : g.Privileges) privs.emplace_back(p);
  payload["privileges"] = std::move(privs);
  if (auto st = co_await queue(*tx, siteID, "assign_user", std::move(payload)); !st)
    co_return std::unexpected(st.error());
  co_return g;
}

// --- the job and its audit row ----------------------------------------------------

asio::awaitable<core::Status> DatabaseService::markDeleting(std::string_view table, std::string id,
                                                           std::string siteID, std::string action,
                                                           boost::json::object payload) {
  // The row change and its job commit together. `table` is one of this
  // service's own table names, never an outside value.
  const std::string sql = fmt::format(
      "UPDATE {} SET status = 'deleting', error_message = NULL, updated_at = NOW() "
      "WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
      table);
  auto tx = co_await db_.Begin();
  if (!tx) co_return std::unexpected(tx.error());
  auto n = co_await tx->Exec(sql, id, siteID);
  if (!n) co_return std::unexpected(n.error());
  co_return co_await queue(*tx, std::move(siteID), std::move(action), std::move(payload));
}

asio::awaitable<core::Status> DatabaseService::queue(db::Tx& tx, std::string siteID, std::string action,
                                                    boost::json::object payload) {
  payload["site_id"] = siteID;
  payload["action"] = action;
  auto e = events::NewAgentJob(std::string(kDatabaseActionEvent), "api-server", events::PriorityHigh);
  e.SiteID = siteID;
  boost::json::object metadata;
  metadata["service"] = "database-service";
  metadata["action"] = action;
  e.Metadata = std::move(metadata);
  e.Payload = payload;
  if (auto st = co_await events_.Add(tx, e, events::Delivery::Announce); !st) co_return std::unexpected(st.error());
  if (auto st = co_await tx.Commit(); !st) co_return std::unexpected(st.error());
  events_.Wake();
  co_await audit(payload, "queued");
  co_return core::Status{};
}

asio::awaitable<void> DatabaseService::audit(const boost::json::object& payload, std::string status) {
  // Only named columns reach the table: the payload's password never does.
  std::string databaseName = firstString(payload, {"name", "database"});
  (void)co_await db_.Exec(
      "INSERT INTO site_database_audit_logs (site_id, action, status, database_id, user_id, grant_id, "
      "database_name, username, host, error_message, metadata, created_at) VALUES ("
      "NULLIF($1, '')::uuid, $2, $3, NULLIF($4, '')::uuid, NULLIF($5, '')::uuid, NULLIF($6, '')::uuid, "
      "$7, $8, $9, NULL, $10::jsonb, NOW())",
      auditString(payload, "site_id"), auditString(payload, "action"), status,
      auditString(payload, "database_id"), auditString(payload, "user_id"), auditString(payload, "grant_id"),
      databaseName, auditString(payload, "username"), auditString(payload, "host"),
      std::string_view(R"({"source":"api-server"})"));
}

}  // namespace services
