#include "controllers/database_controller.h"

#include "controllers/request.h"
#include "models/site_database.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

void bindCreateDatabase(json::Binder& b, models::CreateSiteDatabaseRequest& r) {
  b.Str("name", r.Name, true).Str("charset", r.Charset).Str("collation", r.Collation);
}

void bindCreateUser(json::Binder& b, models::CreateSiteDatabaseUserRequest& r) {
  b.Str("username", r.Username, true).Str("password", r.Password, true).Str("host", r.Host);
}

void bindSetPassword(json::Binder& b, models::SetSiteDatabaseUserPasswordRequest& r) {
  b.Str("password", r.Password, true);
}

void bindAssign(json::Binder& b, models::AssignSiteDatabaseUserRequest& r) {
  b.Str("database_id", r.DatabaseID, true).Str("user_id", r.UserID, true).StrList("privileges", r.Privileges);
}

// Every service error is a 500 with its text, except a name that another
// row or the MySQL server already holds (409, its own text).
constexpr ErrorAnswer kDatabaseErrors[] = {{services::kErrDatabaseNameConflict}};

}  // namespace

asio::awaitable<void> DatabaseController::list(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto summary = co_await databases_.ListForSite(site->ID);
  if (!summary)
    co_return ServerError(c, 500, "failed to list databases: " + summary.error().text, summary.error());
  DataRecord(c, 200, *summary);
}

// The body is bound before the site lookup: a body of the wrong shape is
// answered without any database work.
asio::awaitable<void> DatabaseController::createDatabase(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto body = co_await BindBody<models::CreateSiteDatabaseRequest>(c, bindCreateDatabase);
  if (!body) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto d = co_await databases_.CreateDatabase(site->ID, std::move(body->Name), std::move(body->Charset),
                                              std::move(body->Collation));
  if (!d) co_return AnswerError(c, d.error(), kDatabaseErrors);
  DataRecord(c, 201, *d);
}

asio::awaitable<void> DatabaseController::deleteDatabase(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto st = co_await databases_.DeleteDatabase(site->ID, std::string(c.Param("database_id")));
  if (!st) co_return AnswerError(c, st.error(), kDatabaseErrors);
  c.Message(200, "database deletion queued successfully");
}

asio::awaitable<void> DatabaseController::createUser(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto body = co_await BindBody<models::CreateSiteDatabaseUserRequest>(c, bindCreateUser);
  if (!body) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto u = co_await databases_.CreateUser(site->ID, std::move(body->Username), std::move(body->Password),
                                          std::move(body->Host));
  if (!u) co_return AnswerError(c, u.error(), kDatabaseErrors);
  DataRecord(c, 201, *u);
}

asio::awaitable<void> DatabaseController::setUserPassword(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto body = co_await BindBody<models::SetSiteDatabaseUserPasswordRequest>(c, bindSetPassword);
  if (!body) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto st = co_await databases_.SetUserPassword(site->ID, std::string(c.Param("user_id")),
                                                std::move(body->Password));
  if (!st) co_return AnswerError(c, st.error(), kDatabaseErrors);
  c.Message(200, "password update queued successfully");
}

asio::awaitable<void> DatabaseController::deleteUser(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto st = co_await databases_.DeleteUser(site->ID, std::string(c.Param("user_id")));
  if (!st) co_return AnswerError(c, st.error(), kDatabaseErrors);
  c.Message(200, "database user deletion queued successfully");
}

asio::awaitable<void> DatabaseController::assignUser(http::Context& c, SiteScope scope) {
  auto id = RequiredParam(c, "id", "site ID is required");
  if (!id) co_return;
  auto body = co_await BindBody<models::AssignSiteDatabaseUserRequest>(c, bindAssign);
  if (!body) co_return;
  // A server-wide privilege is refused before the site is even looked up.
  if (auto st = services::ValidateGrantPrivileges(body->Privileges); !st) co_return AnswerError(c, st.error(), kDatabaseErrors);
  auto site = co_await SiteInScope(c, sites_, scope, std::move(*id));
  if (!site) co_return;
  auto grant = co_await databases_.AssignUser(site->ID, std::move(body->DatabaseID), std::move(body->UserID),
                                              std::move(body->Privileges));
  if (!grant) co_return AnswerError(c, grant.error(), kDatabaseErrors);
  DataRecord(c, 201, *grant);
}

asio::awaitable<void> DatabaseController::ListUserSiteDatabases(http::Context& c) { return list(c, SiteScope::Own); }
asio::awaitable<void> DatabaseController::CreateUserSiteDatabase(http::Context& c) {
  return createDatabase(c, SiteScope::Own);
}
asio::awaitable<void> DatabaseController::DeleteUserSiteDatabase(http::Context& c) {
  return deleteDatabase(c, SiteScope::Own);
}
asio::awaitable<void> DatabaseController::CreateUserSiteDatabaseUser(http::Context& c) {
  return createUser(c, SiteScope::Own);
}
asio::awaitable<void> DatabaseController::SetUserSiteDatabaseUserPassword(http::Context& c) {
  return setUserPassword(c, SiteScope::Own);
}
asio::awaitable<void> DatabaseController::DeleteUserSiteDatabaseUser(http::Context& c) {
  return deleteUser(c, SiteScope::Own);
}
asio::awaitable<void> DatabaseController::AssignUserSiteDatabaseUser(http::Context& c) {
  return assignUser(c, SiteScope::Own);
}

asio::awaitable<void> DatabaseController::ListSiteDatabases(http::Context& c) { return list(c, SiteScope::Any); }
asio::awaitable<void> DatabaseController::CreateSiteDatabase(http::Context& c) {
  return createDatabase(c, SiteScope::Any);
}
asio::awaitable<void> DatabaseController::DeleteSiteDatabase(http::Context& c) {
  return deleteDatabase(c, SiteScope::Any);
}
asio::awaitable<void> DatabaseController::CreateSiteDatabaseUser(http::Context& c) {
  return createUser(c, SiteScope::Any);
}
asio::awaitable<void> DatabaseController::SetSiteDatabaseUserPassword(http::Context& c) {
  return setUserPassword(c, SiteScope::Any);
}
asio::awaitable<void> DatabaseController::DeleteSiteDatabaseUser(http::Context& c) {
  return deleteUser(c, SiteScope::Any);
}
asio::awaitable<void> DatabaseController::AssignSiteDatabaseUser(http::Context& c) {
  return assignUser(c, SiteScope::Any);
}

}  // namespace controllers
