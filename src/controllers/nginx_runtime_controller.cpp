#include "controllers/nginx_runtime_controller.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "controllers/request.h"
#include "http/binder.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kIDRequired = "runtime ID is required";

// The side tables: limit 50 by default and at most 100.
constexpr QueryIntRule kSideTableLimit{.absent = 50, .bad = 0, .max = 100};

void bindCreate(json::Binder& b, services::CreateNginxRuntimeRequest& r) {
  b.Str("node_id", r.NodeID)
      .Str("runtime_name", r.RuntimeName)
      .Str("runtime_type", r.RuntimeType)
      .Str("management_mode", r.ManagementMode)
      .Str("config_mode", r.ConfigMode)
      .Str("nginx_binary_path", r.NginxBinaryPath)
      .Str("nginx_config_path", r.NginxConfigPath)
      .Str("nginx_pid_path", r.NginxPidPath)
      .Bool("supports_http2", r.SupportsHTTP2)
      .Bool("supports_http3", r.SupportsHTTP3)
      .Bool("supports_stream", r.SupportsStream)
      .Bool("supports_hot_reload", r.SupportsHotReload)
      .Bool("metrics_enabled", r.MetricsEnabled)
      .Object("tags", r.Tags)
      .Object("metadata", r.Metadata);
}

void bindUpdate(json::Binder& b, services::UpdateNginxRuntimeRequest& r) {
  b.OptStr("runtime_name", r.RuntimeName)
      .OptStr("status", r.Status)
      .OptStr("management_mode", r.ManagementMode)
      .OptStr("config_mode", r.ConfigMode)
      .OptBool("supports_http2", r.SupportsHTTP2)
      .OptBool("supports_http3", r.SupportsHTTP3)
      .OptBool("supports_stream", r.SupportsStream)
      .OptBool("supports_brotli", r.SupportsBrotli)
      .OptBool("supports_geoip2", r.SupportsGeoIP2)
      .OptBool("supports_modsecurity", r.SupportsModSecurity)
      .OptBool("supports_lua", r.SupportsLua)
      .OptBool("supports_hot_reload", r.SupportsHotReload)
      .OptBool("stub_status_enabled", r.StubStatusEnabled)
      .OptBool("metrics_enabled", r.MetricsEnabled)
      .OptStr("nginx_binary_path", r.NginxBinaryPath)
      .OptStr("nginx_config_path", r.NginxConfigPath)
      .OptStr("nginx_pid_path", r.NginxPidPath)
      .OptStr("nginx_service_name", r.NginxServiceName)
      .OptStr("managed_include_path", r.ManagedIncludePath)
      .OptStr("managed_sites_path", r.ManagedSitesPath)
      .OptStr("managed_ssl_path", r.ManagedSSLPath)
      .OptStr("managed_upstreams_path", r.ManagedUpstreamsPath)
      .OptStr("managed_cache_path", r.ManagedCachePath)
      .OptStr("backup_path", r.BackupPath)
      .OptBool("backup_enabled", r.BackupEnabled)
      .OptBool("rollback_enabled", r.RollbackEnabled)
      .OptStr("cluster_role", r.ClusterRole);
  // Absent or null keeps the stored value.
  b.OptObject("tags", r.Tags).OptObject("metadata", r.Metadata);
}

// Create and update: a value the agent could not use safely is the
// caller's fault (400, its own text); anything else is the server's (500).
constexpr ErrorAnswer kWriteErrors[] = {{services::kErrInvalidRuntimeField}};

}  // namespace

asio::awaitable<void> NginxRuntimeController::GetCurrentNginxRuntime(http::Context& c) {
  auto runtime = co_await runtimes_.GetCurrentNginxRuntime();
  if (!runtime)
    co_return ServerError(c, 500, "failed to fetch nginx runtime: " + runtime.error().text, runtime.error());
  if (!*runtime) co_return c.Error(404, "no nginx runtime found \xE2\x80\x94 start the agent to detect nginx");
  DataRecord(c, 200, **runtime);
}

asio::awaitable<void> NginxRuntimeController::ListNginxRuntimes(http::Context& c) {
  Page page = ReadPage(c, kPaging20Max100);
  // Passed by position, and the four values are all strings, so a swapped order would still
  // compile. An absent parameter becomes an empty string.
  services::NginxRuntimeFilter filter{c.Query("node_id").value_or(""), c.Query("status").value_or(""),
                                      c.Query("management_mode").value_or(""),
                                      c.Query("runtime_type").value_or("")};
  auto runtimes = co_await runtimes_.ListNginxRuntimes(page.limit, page.offset, std::move(filter));
  if (!runtimes)
    co_return ServerError(c, 500, "failed to fetch nginx runtimes: " + runtimes.error().text, runtimes.error());
  DataList(c, *runtimes, EmptyList::Null);
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntime(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto runtime = co_await runtimes_.GetNginxRuntimeByID(*id);
  if (!runtime)
    co_return ServerError(c, 500, "failed to fetch nginx runtime: " + runtime.error().text, runtime.error());
  DataRecord(c, 200, *runtime);
}

asio::awaitable<void> NginxRuntimeController::CreateNginxRuntime(http::Context& c) {
  auto req = co_await BindBody<services::CreateNginxRuntimeRequest>(c, bindCreate, kBodyInvalidWithCause);
  if (!req) co_return;
  auto runtime = co_await runtimes_.CreateNginxRuntime(std::move(*req));
  if (!runtime) co_return AnswerError(c, runtime.error(), kWriteErrors);
  DataRecord(c, 201, *runtime);
}

asio::awaitable<void> NginxRuntimeController::UpdateNginxRuntime(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto req = co_await BindBody<services::UpdateNginxRuntimeRequest>(c, bindUpdate, kBodyInvalidWithCause);
  if (!req) co_return;
  auto runtime = co_await runtimes_.UpdateNginxRuntime(*id, std::move(*req));
  if (!runtime) co_return AnswerError(c, runtime.error(), kWriteErrors);
  DataRecord(c, 200, *runtime);
}

asio::awaitable<void> NginxRuntimeController::DeleteNginxRuntime(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto st = co_await runtimes_.DeleteNginxRuntime(*id);
  if (!st) co_return ServerError(c, 500, "failed to delete nginx runtime: " + st.error().text, st.error());
  c.Message(200, "nginx runtime deleted successfully");
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntimeMetrics(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  // With this rule an absent limit gives 50, "500" gives 100, "abc" gives 0 and "-5" stays -5,
  // since no lower bound is set.
  int64_t limit = QueryIntByRule(c.Query("limit"), kSideTableLimit);
  auto rows = co_await runtimes_.GetRuntimeMetrics(*id, limit);
  if (!rows) co_return ServerError(c, 500, "failed to fetch metrics: " + rows.error().text, rows.error());
  DataList(c, *rows, EmptyList::Null);
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntimeBackups(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto rows = co_await runtimes_.GetRuntimeBackups(*id);
  if (!rows) co_return ServerError(c, 500, "failed to fetch backups: " + rows.error().text, rows.error());
  DataList(c, *rows, EmptyList::Null);
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntimeReloadEvents(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  int64_t limit = QueryIntByRule(c.Query("limit"), kSideTableLimit);
  auto rows = co_await runtimes_.GetRuntimeReloadEvents(*id, limit);
  if (!rows) co_return ServerError(c, 500, "failed to fetch reload events: " + rows.error().text, rows.error());
  DataList(c, *rows, EmptyList::Null);
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntimeManagedSites(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto rows = co_await runtimes_.GetRuntimeManagedSites(*id);
  if (!rows) co_return ServerError(c, 500, "failed to fetch managed sites: " + rows.error().text, rows.error());
  DataList(c, *rows, EmptyList::Null);
}

asio::awaitable<void> NginxRuntimeController::GetNginxRuntimeWorkerCount(http::Context& c) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  // The registry row is needed first: it proves the runtime exists and names the node whose
  // snapshot is looked up.
  auto runtime = co_await runtimes_.GetNginxRuntimeByID(*id);
  if (!runtime) {
    if (core::Is(runtime.error(), core::kErrNoRows)) co_return c.Error(404, "nginx runtime not found");
    co_return ServerError(c, 500, "failed to fetch nginx runtime: " + runtime.error().text, runtime.error());
  }

  // The live value first: any failure to get it (no snapshot in the last
  // minute, Redis down, a stored text that does not read) falls through to
  // the registry.
  boost::json::object data;
  // Looked up by node, not by runtime, so two runtimes on one node would report the same live
  // count.
  auto live = co_await metrics_.GetLatestForNode(runtime->Runtime.NodeID);
  if (live) {
    data["collected_at"] = models::CollectedAtText(*live);
    data["worker_count"] = live->WorkerCount;
  } else if (runtime->Runtime.WorkerCount) {
    // "source" is set just for the registry value; the live one carries collected_at instead,
    // which lets a client tell them apart.
    data["source"] = "db";
    data["worker_count"] = *runtime->Runtime.WorkerCount;
  } else {
    // Neither source knows the count: still a 200, with an explicit null rather than 0.
    data["worker_count"] = nullptr;
  }
  c.Data(200, data);
}

asio::awaitable<void> NginxRuntimeController::queueAction(http::Context& c, std::string_view action) {
  auto id = RequiredParam(c, "id", kIDRequired);
  if (!id) co_return;
  auto runtime = co_await runtimes_.GetNginxRuntimeByID(*id);
  if (!runtime) {
    if (core::Is(runtime.error(), core::kErrNoRows)) co_return c.Error(404, "nginx runtime not found");
    co_return ServerError(c, 500, runtime.error().text, runtime.error());
  }
  std::string triggeredBy = "admin";
  if (c.values.userID && !c.values.userID->empty()) triggeredBy += ":" + *c.values.userID;

  std::string nodeID = runtime->Runtime.NodeID;
  auto st = co_await actions_.QueueAction(nodeID, *id, std::string(action), triggeredBy);
  if (!st) co_return ServerError(c, 500, st.error().text, st.error());

  boost::json::object data;
  data["action"] = action;
  data["node_id"] = nodeID;
  data["runtime_id"] = *id;
  c.DataMessage(202, data, fmt::format("nginx {} queued for execution on node", action));
}

asio::awaitable<void> NginxRuntimeController::ReloadNginxRuntime(http::Context& c) {
  co_await queueAction(c, "reload");
}

asio::awaitable<void> NginxRuntimeController::RestartNginxRuntime(http::Context& c) {
  co_await queueAction(c, "restart");
}

// The verdict is not part of this answer, which is sent once the check is queued.
asio::awaitable<void> NginxRuntimeController::ValidateNginxRuntime(http::Context& c) {
  co_await queueAction(c, "validate");
}

asio::awaitable<void> NginxRuntimeController::BackupNginxRuntime(http::Context& c) {
  co_await queueAction(c, "backup");
}

}  // namespace controllers
