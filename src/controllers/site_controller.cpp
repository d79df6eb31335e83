#include "controllers/site_controller.h"

#include <boost/json.hpp>

#include "controllers/request.h"
#include "core/log.h"
#include "http/binder.h"

namespace controllers {

namespace {

constexpr std::string_view kSiteIDRequired = "site ID is required";
// Log tails: "limit" absent is 200, not a whole number 0 (which the service
// also reads as 200).
constexpr QueryIntRule kLogLimit{.absent = 200, .bad = 0};

// A list of texts that is set (even empty) only when the key holds a value
// other than null.
void optStrList(json::Binder& b, std::string_view key, std::optional<std::vector<std::string>>& out) {
  boost::json::value v;
  b.Any(key, v);
  std::vector<std::string> list;
  b.StrList(key, list);
  if (v.is_array()) out = std::move(list);
}

void bindCreateSite(json::Binder& b, models::CreateSiteRequest& r) {
  b.Str("domain", r.Domain)
      .Str("owner_id", r.OwnerID)
      .Str("stack", r.Stack)
      .Str("php_version", r.PHPVersion)
      .OptInt("node_port", r.NodePort)
      .Str("docroot", r.Docroot)
      .Str("log_dir", r.LogDir)
      .OptBool("ssl_enabled", r.SSLEnabled)
      .OptStr("ssl_cert_path", r.SSLCertPath)
      .OptStr("ssl_key_path", r.SSLKeyPath);
  optStrList(b, "aliases", r.Aliases);
}

void bindUpdateSite(json::Binder& b, models::UpdateSiteRequest& r) {
  b.OptStr("owner_id", r.OwnerID)
      .OptStr("stack", r.Stack)
      .OptStr("php_version", r.PHPVersion)
      .OptInt("node_port", r.NodePort)
      .OptStr("docroot", r.Docroot)
      .OptStr("log_dir", r.LogDir)
      .OptBool("ssl_enabled", r.SSLEnabled)
      .OptStr("ssl_cert_path", r.SSLCertPath)
      .OptStr("ssl_key_path", r.SSLKeyPath);
  optStrList(b, "aliases", r.Aliases);
  b.OptBool("is_active", r.IsActive);
}

// Only an empty id is refused here; an id that is not a UUID goes on to the service.
std::optional<std::string> siteID(http::Context& c) { return RequiredParam(c, "id", kSiteIDRequired); }

// A service error of create and update: a field that breaks its rule (host
// names, paths, stack, port, PHP version) is the caller's fault (400), like
// a body that does not decode; anything else 500 with its text.
constexpr ErrorAnswer kSiteWriteErrors[] = {{services::kErrInvalidSiteField, "invalid request body", true}};

}  // namespace

// --- user group -------------------------------------------------------------

boost::asio::awaitable<void> SiteController::ListUserSites(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  Page page = ReadPage(c, kPaging20Max100);
  auto sites = co_await sites_.ListSitesByOwner(who->userID, page.limit, page.offset);
  if (!sites) co_return ServerError(c, 500, "failed to list sites: " + sites.error().text, sites.error());
  DataList(c, sites->items, EmptyList::Null);
}

boost::asio::awaitable<void> SiteController::GetUserSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, SiteScope::Own, std::move(*id));
  if (!site) co_return;
  DataRecord(c, 200, *site);
}

boost::asio::awaitable<void> SiteController::DeleteUserSite(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto id = siteID(c);
  if (!id) co_return;
  auto st = co_await sites_.DeleteSiteByOwner(*id, who->userID);
  if (!st) co_return ServerError(c, 500, "failed to delete site: " + st.error().text, st.error());
  c.Message(200, "site deletion queued successfully");
}

boost::asio::awaitable<void> SiteController::configureUserSite(http::Context& c, bool repair) {
  auto id = siteID(c);
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, SiteScope::Own, std::move(*id));
  if (!site) co_return;
  core::Status st;
  if (repair) {
    st = co_await sites_.RepairSite(site->ID);
  } else {
    st = co_await sites_.ConfigureSite(site->ID);
  }
  if (!st) {
    co_return ServerError(c, 500, (repair ? "failed to queue site repair: " : "failed to queue config: ") + st.error().text, st.error());
  }
  c.Message(200, repair ? "site check and repair queued successfully" : "site configuration queued successfully");
}

boost::asio::awaitable<void> SiteController::ConfigureUserSite(http::Context& c) {
  co_await configureUserSite(c, false);
}

boost::asio::awaitable<void> SiteController::RepairUserSite(http::Context& c) { co_await configureUserSite(c, true); }

boost::asio::awaitable<void> SiteController::GetUserSiteLogs(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto id = siteID(c);
  if (!id) co_return;
  int64_t limit = QueryIntByRule(c.Query("limit"), kLogLimit);
  auto logs = co_await sites_.GetSiteLogsByOwner(*id, who->userID, c.Query("type").value_or("access"), limit);
  if (!logs) co_return ServerError(c, 500, "failed to read site logs: " + logs.error().text, logs.error());
  DataRecord(c, 200, *logs);
}

boost::asio::awaitable<void> SiteController::GetUserSiteNginxVhostConfig(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto site = co_await SiteInScope(c, sites_, SiteScope::Own, std::move(*id));
  if (!site) co_return;
  auto cfg = co_await sites_.GetSiteNginxVhostConfig(site->ID);
  if (!cfg) co_return c.Error(404, cfg.error().text);
  DataRecord(c, 200, *cfg);
}

// --- administrator group ----------------------------------------------------

boost::asio::awaitable<void> SiteController::ListAllSites(http::Context& c) {
  Page page = ReadPage(c, kPaging20Max100);
  auto sites = co_await sites_.ListAllSites(page.limit, page.offset, c.Query("stack").value_or(""));
  if (!sites) co_return ServerError(c, 500, "failed to fetch sites: " + sites.error().text, sites.error());
  DataList(c, sites->items, EmptyList::Null);
}

boost::asio::awaitable<void> SiteController::GetSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto site = co_await sites_.GetSiteByID(*id);
  if (!site) co_return c.Error(404, "site not found");
  DataRecord(c, 200, *site);
}

boost::asio::awaitable<void> SiteController::CreateSite(http::Context& c) {
  auto req = co_await BindBody<models::CreateSiteRequest>(c, bindCreateSite, kBodyInvalidWithCause);
  if (!req) co_return;
  auto site = co_await sites_.CreateSite(std::move(*req));
  if (!site) co_return AnswerError(c, site.error(), kSiteWriteErrors);
  DataRecord(c, 201, *site);
}

boost::asio::awaitable<void> SiteController::UpdateSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto req = co_await BindBody<models::UpdateSiteRequest>(c, bindUpdateSite, kBodyInvalidWithCause);
  if (!req) co_return;
  auto site = co_await sites_.UpdateSite(*id, std::move(*req));
  if (!site) co_return AnswerError(c, site.error(), kSiteWriteErrors);
  DataRecord(c, 200, *site);
}

boost::asio::awaitable<void> SiteController::DeleteSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto st = co_await sites_.DeleteSite(*id);
  if (!st) co_return ServerError(c, 500, "failed to delete site: " + st.error().text, st.error());
  c.Message(200, "site deletion queued successfully");
}

boost::asio::awaitable<void> SiteController::SuspendSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto st = co_await sites_.SuspendSite(*id);
  if (!st) co_return ServerError(c, 500, "failed to suspend site: " + st.error().text, st.error());
  c.Message(200, "site suspended successfully");
}

boost::asio::awaitable<void> SiteController::UnsuspendSite(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto st = co_await sites_.UnsuspendSite(*id);
  if (!st) co_return ServerError(c, 500, "failed to unsuspend site: " + st.error().text, st.error());
  c.Message(200, "site unsuspended successfully");
}

// No lookup comes first, unlike configureUserSite: there is no owner to prove, and an unknown id
// is left for the service to report.
boost::asio::awaitable<void> SiteController::configureSite(http::Context& c, bool repair) {
  auto id = siteID(c);
  if (!id) co_return;
  core::Status st;
  if (repair) {
    st = co_await sites_.RepairSite(*id);
  } else {
    st = co_await sites_.ConfigureSite(*id);
  }
  if (!st) {
    co_return ServerError(c, 500, (repair ? "failed to queue site repair: " : "failed to queue config: ") + st.error().text, st.error());
  }
  c.Message(200, repair ? "site check and repair queued successfully" : "site configuration queued successfully");
}

boost::asio::awaitable<void> SiteController::ConfigureSite(http::Context& c) { co_await configureSite(c, false); }

boost::asio::awaitable<void> SiteController::RepairSite(http::Context& c) { co_await configureSite(c, true); }

boost::asio::awaitable<void> SiteController::GetSiteLogs(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  int64_t limit = QueryIntByRule(c.Query("limit"), kLogLimit);
  auto logs = co_await sites_.GetSiteLogs(*id, c.Query("type").value_or("access"), limit);
  if (!logs) co_return ServerError(c, 500, "failed to read site logs: " + logs.error().text, logs.error());
  DataRecord(c, 200, *logs);
}

boost::asio::awaitable<void> SiteController::GetSiteNginxVhostConfig(http::Context& c) {
  auto id = siteID(c);
  if (!id) co_return;
  auto cfg = co_await sites_.GetSiteNginxVhostConfig(*id);
  if (!cfg) co_return c.Error(404, cfg.error().text);
  DataRecord(c, 200, *cfg);
}

}  // namespace controllers
