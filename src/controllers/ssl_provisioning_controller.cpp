/*
 * Reads back certificate provisioning tasks: a page of them for a site, the one task the service
 * returns for a site, or one by its own id. The two site routes pass through siteOf before the
 * service is asked. The single task route works the other way round, since the site to check is
 * known only once the task is loaded.
 */
#include "controllers/ssl_provisioning_controller.h"

#include "controllers/identity.h"
#include "controllers/request.h"
#include "models/ssl_provisioning.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

// "limit" 10 unless a whole number in 1..100; "offset" 0 unless a whole
// number of at least 0.
constexpr PageRule kTaskPaging{
    {.absent = 10, .bad = 10, .min = 1, .max = 100, .outsideIsAbsent = true, .overflowIsBad = true},
    {.absent = 0, .bad = 0, .min = 0, .outsideIsAbsent = true, .overflowIsBad = true}};

}  // namespace

asio::awaitable<std::optional<std::string>> SslProvisioningController::siteOf(http::Context& c, bool ownSitesOnly) {
  auto id = RequiredParam(c, "id", "site id is required");
  if (!id) co_return std::nullopt;
  // Admin requests skip the lookup, so the path id goes to the service as it stands and an unknown
  // site gets no 404 from here.
  if (!ownSitesOnly) co_return id;
  auto who = identity(c);
  if (!who) co_return std::nullopt;
  auto site = co_await sites_.GetSiteByIDAndOwner(std::move(*id), who->userID);
  if (!site) {
    c.Error(404, "site not found");
    co_return std::nullopt;
  }
  co_return site->ID;
}

asio::awaitable<void> SslProvisioningController::tasks(http::Context& c, bool ownSitesOnly) {
  auto siteID = co_await siteOf(c, ownSitesOnly);
  if (!siteID) co_return;
  // Has no failure path: a bad limit or offset falls back to a default. For example, limit=500
  // lies outside 1..100 and gives 10.
  Page page = ReadPage(c, kTaskPaging);
  auto list = co_await provisioning_.GetProvisioningTasksForSite(std::move(*siteID), page.limit, page.offset);
  if (!list) co_return ServerError(c, 500, list.error().text, list.error());
  DataList(c, *list);
}

asio::awaitable<void> SslProvisioningController::latest(http::Context& c, bool ownSitesOnly) {
  auto siteID = co_await siteOf(c, ownSitesOnly);
  if (!siteID) co_return;
  auto found = co_await provisioning_.GetProvisioningTaskForSite(std::move(*siteID));
  if (!found) co_return ServerError(c, 500, found.error().text, found.error());
  // Two levels are checked: the outer result tells whether the query worked, the inner one whether
  // there is a task. A site without one is a normal state and answers 200 with null, where the
  // lookup by task id answers 404.
  if (!*found) co_return c.Data(200, nullptr);
  c.Data(200, models::ToJson(**found));
}

asio::awaitable<void> SslProvisioningController::task(http::Context& c, bool ownSitesOnly) {
  auto taskID = RequiredParam(c, "task_id", "task_id is required");
  if (!taskID) co_return;
  auto found = co_await provisioning_.GetProvisioningTask(std::move(*taskID));
  if (!found) co_return ServerError(c, 500, found.error().text, found.error());
  if (!*found) co_return c.Error(404, "provisioning task not found");
  // Must stay ahead of the final answer: the task is already loaded by now, and this check alone
  // keeps it from a user who doesn't own its site.
  if (ownSitesOnly) {
    auto who = identity(c);
    if (!who) co_return;
    // A task of another user's site is not found, exactly like a missing one.
    auto site = co_await sites_.GetSiteByIDAndOwner((*found)->SiteID, who->userID);
    if (!site) co_return c.Error(404, "provisioning task not found");
  }
  c.Data(200, models::ToJson(**found));
}

}  // namespace controllers
