#include "services/nginx_runtime_service.h"

#include <fmt/format.h>

namespace services {

namespace asio = boost::asio;

namespace {

// Used both when the count finds a row and when the insert hits the unique index, so a caller sees
// the same text whichever check refused it.
constexpr std::string_view kSingleRuntime = "nginx runtime already exists (single-node mode allows only one)";

// The runtime with the three texts of its node. The node's columns are
// renamed inside the join so that the runtime's column list reads unchanged.
constexpr std::string_view kFromWithNode =
    "FROM nginx_runtimes LEFT JOIN (SELECT id AS joined_node_id, display_name AS node_name, "
    "status AS node_status, hostname AS host_name FROM server_nodes) n ON n.joined_node_id = node_id ";

// The text ends in a space, so callers append their WHERE or ORDER BY directly. Because the join
// renames the node's columns, a bare id, status or created_at in those clauses means the runtime's
// own.
std::string selectWithNode() {
  return fmt::format("SELECT {}, {} {}", models::NginxRuntimeColumns::kList,
                     models::NginxRuntimeResponseColumns::kNode, kFromWithNode);
}

bool isServiceNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '.' ||
         c == '_' || c == '-';
}

// An absent path means that the update leaves it alone, so there is nothing to check.
core::Status validateOptPath(std::string_view field, const std::optional<std::string>& path) {
  if (!path) return {};
  return ValidateRuntimePath(field, *path);
}

}  // namespace

core::Status ValidateRuntimePath(std::string_view field, std::string_view path) {
  if (path.empty()) return {};
  bool ok = path.front() == '/';
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == 0x7f) ok = false;
  }
  if (!ok)
    return core::Fail(fmt::format("invalid {}: must be an absolute path without control characters", field),
                      kErrInvalidRuntimeField, core::ErrorKind::Invalid);
  return {};
}

core::Status ValidateServiceName(std::string_view name) {
  // A leading "-" would reach the service manager as an option.
  bool ok = name.empty() || name.front() != '-';
  for (char ch : name) {
    if (!isServiceNameChar(ch)) ok = false;
  }
  if (!ok)
    return core::Fail("invalid nginx_service_name: use only letters, digits, '@', '.', '_' or '-', "
                      "not starting with '-'",
                      kErrInvalidRuntimeField, core::ErrorKind::Invalid);
  return {};
}

// All three checks run while the list is built; the loop then returns the first failure in the
// order written.
core::Status ValidateCreateRequest(const CreateNginxRuntimeRequest& req) {
  for (auto st : {ValidateRuntimePath("nginx_binary_path", req.NginxBinaryPath),
                  ValidateRuntimePath("nginx_config_path", req.NginxConfigPath),
                  ValidateRuntimePath("nginx_pid_path", req.NginxPidPath)}) {
    if (!st) return st;
  }
  return {};
}

// Works like ValidateCreateRequest but on optional fields, so a request with no paths and no
// service name passes. The service name is looked at only once the paths are good.
core::Status ValidateUpdateRequest(const UpdateNginxRuntimeRequest& req) {
  for (auto st : {validateOptPath("nginx_binary_path", req.NginxBinaryPath),
                  validateOptPath("nginx_config_path", req.NginxConfigPath),
                  validateOptPath("nginx_pid_path", req.NginxPidPath),
                  validateOptPath("managed_include_path", req.ManagedIncludePath),
                  validateOptPath("managed_sites_path", req.ManagedSitesPath),
                  validateOptPath("managed_ssl_path", req.ManagedSSLPath),
                  validateOptPath("managed_upstreams_path", req.ManagedUpstreamsPath),
                  validateOptPath("managed_cache_path", req.ManagedCachePath),
                  validateOptPath("backup_path", req.BackupPath)}) {
    if (!st) return st;
  }
  if (req.NginxServiceName) return ValidateServiceName(*req.NginxServiceName);
  return {};
}

asio::awaitable<core::Result<models::NginxRuntime>> NginxRuntimeService::CreateNginxRuntime(
    CreateNginxRuntimeRequest req) {
  if (auto st = ValidateCreateRequest(req); !st) co_return std::unexpected(st.error());
  if (req.RuntimeType.empty()) req.RuntimeType = "nginx";
  if (req.ManagementMode.empty()) req.ManagementMode = "unmanaged";
  if (req.ConfigMode.empty()) req.ConfigMode = "full";

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  auto exists = co_await tx->QueryRow("SELECT EXISTS(SELECT 1 FROM server_nodes WHERE id = $1::uuid)", req.NodeID);
  if (!exists) co_return core::FailWrap("check node existence: ", exists.error());
  if (!exists->Bool(0)) co_return core::Fail(fmt::format("node with ID {} not found", req.NodeID));

  auto count = co_await tx->QueryRow("SELECT COUNT(*) FROM nginx_runtimes");
  if (!count) co_return core::FailWrap("check existing runtime: ", count.error());
  if (count->Int(0) > 0) co_return core::Fail(std::string(kSingleRuntime));

  std::string sql = fmt::format(
      "INSERT INTO nginx_runtimes (node_id, runtime_name, runtime_type, status, is_installed, management_mode, "
      "config_mode, nginx_binary_path, nginx_config_path, nginx_pid_path, supports_http2, supports_http3, "
      "supports_stream, supports_hot_reload, metrics_enabled, tags, metadata, created_at, updated_at) "
      "VALUES ($1::uuid, $2, $3, 'unknown', false, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14::jsonb, "
      "$15::jsonb, NOW(), NOW()) RETURNING {}",
      models::NginxRuntimeColumns::kList);
  boost::json::value tags(req.Tags), metadata(req.Metadata);
  auto row = co_await tx->QueryRow(sql, req.NodeID, req.RuntimeName, req.RuntimeType, req.ManagementMode,
                                   req.ConfigMode, req.NginxBinaryPath, req.NginxConfigPath, req.NginxPidPath,
                                   req.SupportsHTTP2, req.SupportsHTTP3, req.SupportsStream,
                                   req.SupportsHotReload, req.MetricsEnabled, tags, metadata);
  if (!row) {
    // A create that raced another one past the count meets the index that
    // keeps the table at one row.
    if (row.error().sqlState == "23505") co_return core::Fail(std::string(kSingleRuntime));
    co_return core::FailWrap("insert nginx runtime: ", row.error());
  }
  auto runtime = models::ReadNginxRuntime(*row);
  if (!runtime) co_return core::FailWrap("insert nginx runtime: ", runtime.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  co_return std::move(*runtime);
}

// A missing runtime comes back as the database layer's own error, unlike in UpdateNginxRuntime,
// which turns it into kErrNginxRuntimeNotFound.
asio::awaitable<core::Result<models::NginxRuntimeResponse>> NginxRuntimeService::GetNginxRuntimeByID(
    std::string id) {
  auto row = co_await db_.QueryRow(selectWithNode() + "WHERE id = $1::uuid", id);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return models::ReadNginxRuntimeResponse(*row);
}

asio::awaitable<core::Result<std::optional<models::NginxRuntimeResponse>>>
NginxRuntimeService::GetCurrentNginxRuntime() {
  auto rows = co_await db_.Query(selectWithNode() + "ORDER BY created_at ASC LIMIT 1");
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadOptional(*rows, models::ReadNginxRuntimeResponse);
}

asio::awaitable<core::Result<std::vector<models::NginxRuntimeResponse>>> NginxRuntimeService::ListNginxRuntimes(
    int64_t limit, int64_t offset, NginxRuntimeFilter filter) {
  std::string sql = selectWithNode() + "WHERE 1=1";
  std::vector<db::Param> params;
  auto add = [&](std::string_view cond, const std::string& value) {
    if (value.empty()) return;
    params.emplace_back(value);
    sql += fmt::format(" AND {}${}", cond, params.size());
  };
  add("node_id = ", filter.NodeID);
  if (!filter.NodeID.empty()) sql += "::uuid";
  add("status = ", filter.Status);
  add("management_mode = ", filter.ManagementMode);
  add("runtime_type = ", filter.RuntimeType);
  params.emplace_back(limit);
  params.emplace_back(offset);
  sql += fmt::format(" ORDER BY created_at DESC LIMIT ${} OFFSET ${}", params.size() - 1, params.size());

  auto rows = co_await db_.QueryParams(sql, params);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadNginxRuntimeResponse);
}

// Reads the current row under a lock, lays the given fields over it and writes the full set of
// editable columns back. The node and the runtime type are not among them, so they stay as they
// were created.
asio::awaitable<core::Result<models::NginxRuntime>> NginxRuntimeService::UpdateNginxRuntime(
    std::string id, UpdateNginxRuntimeRequest req) {
  if (auto st = ValidateUpdateRequest(req); !st) co_return std::unexpected(st.error());

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  // The row lock serialises two updates of the same runtime: the second
  // merges into what the first wrote.
  auto row = co_await tx->QueryRow(
      fmt::format("SELECT {} FROM nginx_runtimes WHERE id = $1::uuid FOR UPDATE", models::NginxRuntimeColumns::kList),
      id);
  if (!row) {
    // Only a missing row gets the not-found mark, which callers can test with core::Is. Other
    // failures, such as an ID that is not a UUID, keep their cause.
    if (core::Is(row.error(), core::kErrNoRows))
      co_return core::Fail(std::string(kErrNginxRuntimeNotFound), kErrNginxRuntimeNotFound);
    co_return core::FailWrap("fetch current runtime: ", row.error());
  }
  auto cur = models::ReadNginxRuntime(*row);
  if (!cur) co_return core::FailWrap("fetch current runtime: ", cur.error());
  // A reference into cur, so the merges below change the record that is then written back.
  models::NginxRuntime& r = *cur;

  // Presence decides, not the value: an absent field keeps what is stored, while a given false or
  // empty text replaces it. A stored name "edge" survives a request without a name.
  auto merge = [](auto& stored, const auto& given) {
    if (given) stored = *given;
  };
  merge(r.RuntimeName, req.RuntimeName);
  merge(r.Status, req.Status);
  merge(r.ManagementMode, req.ManagementMode);
  merge(r.ConfigMode, req.ConfigMode);
  merge(r.SupportsHTTP2, req.SupportsHTTP2);
  merge(r.SupportsHTTP3, req.SupportsHTTP3);
  merge(r.SupportsStream, req.SupportsStream);
  merge(r.SupportsBrotli, req.SupportsBrotli);
  merge(r.SupportsGeoIP2, req.SupportsGeoIP2);
  merge(r.SupportsModSecurity, req.SupportsModSecurity);
  merge(r.SupportsLua, req.SupportsLua);
  merge(r.SupportsHotReload, req.SupportsHotReload);
  merge(r.StubStatusEnabled, req.StubStatusEnabled);
  merge(r.MetricsEnabled, req.MetricsEnabled);
  merge(r.NginxBinaryPath, req.NginxBinaryPath);
  merge(r.NginxConfigPath, req.NginxConfigPath);
  merge(r.NginxPidPath, req.NginxPidPath);
  merge(r.NginxServiceName, req.NginxServiceName);
  merge(r.ManagedIncludePath, req.ManagedIncludePath);
  merge(r.ManagedSitesPath, req.ManagedSitesPath);
  merge(r.ManagedSSLPath, req.ManagedSSLPath);
  merge(r.ManagedUpstreamsPath, req.ManagedUpstreamsPath);
  merge(r.ManagedCachePath, req.ManagedCachePath);
  merge(r.BackupPath, req.BackupPath);
  merge(r.BackupEnabled, req.BackupEnabled);
  merge(r.RollbackEnabled, req.RollbackEnabled);
  merge(r.Tags, req.Tags);
  merge(r.Metadata, req.Metadata);
  // A role nobody gave is written as the empty text.
  std::string clusterRole = req.ClusterRole ? *req.ClusterRole : r.ClusterRole.value_or("");

  // Here $1 is the id and $2 to $30 follow the argument list below exactly. Neighbouring values
  // often have the same type, so two swapped arguments could be stored in each other's columns
  // without an error.
  std::string sql = fmt::format(
      "UPDATE nginx_runtimes SET runtime_name = $2, status = $3, management_mode = $4, config_mode = $5, "
      "supports_http2 = $6, supports_http3 = $7, supports_stream = $8, supports_brotli = $9, "
      "supports_geoip2 = $10, supports_modsecurity = $11, supports_lua = $12, supports_hot_reload = $13, "
      "stub_status_enabled = $14, metrics_enabled = $15, nginx_binary_path = $16, nginx_config_path = $17, "
      "nginx_pid_path = $18, nginx_service_name = $19, managed_include_path = $20, managed_sites_path = $21, "
      "managed_ssl_path = $22, managed_upstreams_path = $23, managed_cache_path = $24, backup_path = $25, "
      "backup_enabled = $26, rollback_enabled = $27, cluster_role = $28, tags = $29::jsonb, "
      "metadata = $30::jsonb, updated_at = NOW() WHERE id = $1::uuid RETURNING {}",
      models::NginxRuntimeColumns::kList);
  // Built from the merged record rather than the request, so that tags and metadata nobody sent
  // are written back unchanged.
  boost::json::value tags(r.Tags), metadata(r.Metadata);
  auto updated = co_await tx->QueryRow(
      sql, id, r.RuntimeName, r.Status, r.ManagementMode, r.ConfigMode, r.SupportsHTTP2, r.SupportsHTTP3,
      r.SupportsStream, r.SupportsBrotli, r.SupportsGeoIP2, r.SupportsModSecurity, r.SupportsLua,
      r.SupportsHotReload, r.StubStatusEnabled, r.MetricsEnabled, r.NginxBinaryPath, r.NginxConfigPath,
      r.NginxPidPath, r.NginxServiceName, r.ManagedIncludePath, r.ManagedSitesPath, r.ManagedSSLPath,
      r.ManagedUpstreamsPath, r.ManagedCachePath, r.BackupPath, r.BackupEnabled, r.RollbackEnabled, clusterRole,
      tags, metadata);
  if (!updated) co_return core::FailWrap("update runtime: ", updated.error());
  auto out = models::ReadNginxRuntime(*updated);
  if (!out) co_return core::FailWrap("update runtime: ", out.error());

  // The commit also releases the row lock, which lets a waiting update of the same runtime go on.
  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  co_return std::move(*out);
}

// Keeps the row and only marks it inactive, so its metrics, backups and other records can still be
// read by runtime id. An id that matches no row also ends in success. An update that sets the
// status can bring the runtime back into use.
asio::awaitable<core::Status> NginxRuntimeService::DeleteNginxRuntime(std::string id) {
  auto res = co_await db_.Exec(
      "UPDATE nginx_runtimes SET status = 'inactive', updated_at = NOW() WHERE id = $1::uuid", id);
  if (!res) co_return std::unexpected(std::move(res.error()));
  co_return core::Status{};
}

asio::awaitable<core::Result<std::vector<models::NginxRuntimeMetrics>>> NginxRuntimeService::GetRuntimeMetrics(
    std::string runtimeID, int64_t limit) {
  auto rows = co_await db_.Query(
      fmt::format("SELECT {} FROM nginx_runtime_metrics WHERE runtime_id = $1::uuid "
                  "ORDER BY collected_at DESC LIMIT $2",
                  models::NginxRuntimeMetricsColumns::kList),
      runtimeID, limit);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadNginxRuntimeMetrics);
}

asio::awaitable<core::Result<std::vector<models::NginxConfigBackup>>> NginxRuntimeService::GetRuntimeBackups(
    std::string runtimeID) {
  auto rows = co_await db_.Query(
      fmt::format("SELECT {} FROM nginx_config_backups WHERE runtime_id = $1::uuid ORDER BY created_at DESC",
                  models::NginxConfigBackupColumns::kList),
      runtimeID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadNginxConfigBackup);
}

asio::awaitable<core::Result<std::vector<models::NginxReloadEvent>>> NginxRuntimeService::GetRuntimeReloadEvents(
    std::string runtimeID, int64_t limit) {
  auto rows = co_await db_.Query(
      fmt::format("SELECT {} FROM nginx_reload_events WHERE runtime_id = $1::uuid "
                  "ORDER BY created_at DESC LIMIT $2",
                  models::NginxReloadEventColumns::kList),
      runtimeID, limit);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadNginxReloadEvent);
}

asio::awaitable<core::Result<std::vector<models::NginxManagedSite>>> NginxRuntimeService::GetRuntimeManagedSites(
    std::string runtimeID) {
  auto rows = co_await db_.Query(
      fmt::format("SELECT {} FROM nginx_managed_sites WHERE runtime_id = $1::uuid ORDER BY domain ASC",
                  models::NginxManagedSiteColumns::kList),
      runtimeID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadNginxManagedSite);
}

}  // namespace services
