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

// The admin group reads the tasks of any site id as it is, without looking
// the site up; the user group only those of the caller's own live site.
asio::awaitable<void> SslProvisioningController::tasks(http::Context& c, SiteScope scope) {
  auto siteID = RequiredParam(c, "id", "site id is required");
  if (!siteID) co_return;
  if (scope == SiteScope::Own) {
    auto site = co_await SiteInScope(c, sites_, scope, std::move(*siteID));
    if (!site) co_return;
    siteID = std::move(site->ID);
  }
  Page page = ReadPage(c, kTaskPaging);
  auto list = co_await provisioning_.GetProvisioningTasksForSite(std::move(*siteID), page.limit, page.offset);
  if (!list) co_return ServerError(c, 500, list.error().text, list.error());
  DataList(c, *list);
}

asio::awaitable<void> SslProvisioningController::latest(http::Context& c, SiteScope scope) {
  auto siteID = RequiredParam(c, "id", "site id is required");
  if (!siteID) co_return;
  if (scope == SiteScope::Own) {
    auto site = co_await SiteInScope(c, sites_, scope, std::move(*siteID));
    if (!site) co_return;
    siteID = std::move(site->ID);
  }
  auto found = co_await provisioning_.GetProvisioningTaskForSite(std::move(*siteID));
  if (!found) co_return ServerError(c, 500, found.error().text, found.error());
  if (!*found) co_return c.Data(200, nullptr);
  DataRecord(c, 200, **found);
}

asio::awaitable<void> SslProvisioningController::task(http::Context& c, SiteScope scope) {
  auto taskID = RequiredParam(c, "task_id", "task_id is required");
  if (!taskID) co_return;
  auto found = co_await provisioning_.GetProvisioningTask(std::move(*taskID));
  if (!found) co_return ServerError(c, 500, found.error().text, found.error());
  if (!*found) co_return c.Error(404, "provisioning task not found");
  if (scope == SiteScope::Own) {
    auto who = identity(c);
    if (!who) co_return;
    // A task of another user's site is not found, exactly like a missing one.
    auto site = co_await sites_.GetSiteByIDAndOwner((*found)->SiteID, who->userID);
    if (!site) co_return c.Error(404, "provisioning task not found");
  }
  DataRecord(c, 200, **found);
}

}  // namespace controllers
