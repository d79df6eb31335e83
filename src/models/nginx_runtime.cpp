#include "models/nginx_runtime.h"

#include <fmt/format.h>

#include "core/json.h"
#include "models/json_helpers.h"
#include "models/user.h"

namespace models {

namespace {

// Tags and metadata of the nginx tables: a stored NULL reads as {}, a value
// that is not an object fails the record.
core::Result<boost::json::object> nginxJSONMap(const db::Row& row, int col) {
  auto m = JSONMapColumn(row, col);
  if (!m) return std::unexpected(m.error());
  return m->value_or(boost::json::object{});
}

void putText(boost::json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

template <class T>
void putOpt(boost::json::object& o, std::string_view key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// A nullable text: left out when null or empty.
void putOptText(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) o[key] = *v;
}

void putOptTime(boost::json::object& o, std::string_view key, const std::optional<core::Time>& v) {
  if (v) o[key] = TimeJson(*v);
}

void putMap(boost::json::object& o, std::string_view key, const boost::json::object& v) {
  if (!v.empty()) o[key] = json::SortedKeys(v);
}

template <class T>
boost::json::value orNull(const std::optional<T>& v) {
  if (!v) return nullptr;
  return boost::json::value(*v);
}

}  // namespace

boost::json::object ToJson(const NginxRuntime& r) {
  boost::json::object o;
  o["id"] = r.ID;
  o["node_id"] = r.NodeID;
  o["runtime_name"] = r.RuntimeName;
  o["runtime_type"] = r.RuntimeType;
  o["status"] = r.Status;
  o["is_installed"] = r.IsInstalled;
  o["management_mode"] = r.ManagementMode;
  o["config_mode"] = r.ConfigMode;
  putText(o, "install_source", r.InstallSource);
  putText(o, "discovery_source", r.DiscoverySource);
  putText(o, "detected_version", r.DetectedVersion);
  putText(o, "binary_hash", r.BinaryHash);
  putText(o, "configure_arguments", r.ConfigureArguments);
  putText(o, "nginx_binary_path", r.NginxBinaryPath);
  putText(o, "nginx_config_path", r.NginxConfigPath);
  putText(o, "nginx_pid_path", r.NginxPidPath);
  putText(o, "nginx_service_name", r.NginxServiceName);
  putText(o, "nginx_modules_path", r.NginxModulesPath);
  putText(o, "nginx_logs_path", r.NginxLogsPath);
  putText(o, "nginx_temp_path", r.NginxTempPath);
  putText(o, "managed_include_path", r.ManagedIncludePath);
  putText(o, "managed_sites_path", r.ManagedSitesPath);
  putText(o, "managed_ssl_path", r.ManagedSSLPath);
  putText(o, "managed_upstreams_path", r.ManagedUpstreamsPath);
  putText(o, "managed_cache_path", r.ManagedCachePath);
  putText(o, "backup_path", r.BackupPath);
  o["supports_http2"] = r.SupportsHTTP2;
  o["supports_http3"] = r.SupportsHTTP3;
  o["supports_stream"] = r.SupportsStream;
  o["supports_mail"] = r.SupportsMail;
  o["supports_brotli"] = r.SupportsBrotli;
  o["supports_geoip2"] = r.SupportsGeoIP2;
  o["supports_modsecurity"] = r.SupportsModSecurity;
  o["supports_lua"] = r.SupportsLua;
  o["supports_hot_reload"] = r.SupportsHotReload;
  o["stub_status_enabled"] = r.StubStatusEnabled;
  putText(o, "stub_status_url", r.StubStatusURL);
  o["metrics_enabled"] = r.MetricsEnabled;
  putOpt(o, "master_pid", r.MasterPID);
  putOpt(o, "worker_count", r.WorkerCount);
  putOpt(o, "uptime_seconds", r.UptimeSeconds);
  putOptText(o, "last_validation_status", r.LastValidationStatus);
  putOptText(o, "last_validation_error", r.LastValidationError);
  putOptTime(o, "last_validation_at", r.LastValidationAt);
  putOptTime(o, "last_reload_at", r.LastReloadAt);
  putOptText(o, "last_reload_status", r.LastReloadStatus);
  putOptText(o, "last_reload_error", r.LastReloadError);
  o["backup_enabled"] = r.BackupEnabled;
  o["rollback_enabled"] = r.RollbackEnabled;
  putOptTime(o, "last_known_good_config_at", r.LastKnownGoodConfigAt);
  putOptText(o, "last_known_good_backup_path", r.LastKnownGoodBackupPath);
  putOptText(o, "cluster_role", r.ClusterRole);
  putMap(o, "tags", r.Tags);
  putMap(o, "metadata", r.Metadata);
  putOptTime(o, "detected_at", r.DetectedAt);
  putOptTime(o, "managed_at", r.ManagedAt);
  o["created_at"] = TimeJson(r.CreatedAt);
  o["updated_at"] = TimeJson(r.UpdatedAt);
  return o;
}

boost::json::object ToJson(const NginxRuntimeResponse& r) {
  boost::json::object o = ToJson(r.Runtime);
  putText(o, "node_name", r.NodeName);
  putText(o, "node_status", r.NodeStatus);
  putText(o, "host_name", r.HostName);
  return o;
}

namespace {

// The 58 columns, for a reader that may read more after them.
void readRuntimeColumns(db::RecordReader& r, NginxRuntime& n) {
  n.ID = r.String();
  n.NodeID = r.String();
  n.RuntimeName = r.String();
  n.RuntimeType = r.String();
  n.Status = r.String();
  n.IsInstalled = r.Bool();
  n.ManagementMode = r.String();
  n.ConfigMode = r.String();
  n.InstallSource = r.String();
  n.DiscoverySource = r.String();
  n.DetectedVersion = r.String();
  n.BinaryHash = r.String();
  n.ConfigureArguments = r.String();
  n.NginxBinaryPath = r.String();
  n.NginxConfigPath = r.String();
  n.NginxPidPath = r.String();
  n.NginxServiceName = r.String();
  n.NginxModulesPath = r.String();
  n.NginxLogsPath = r.String();
  n.NginxTempPath = r.String();
  n.ManagedIncludePath = r.String();
  n.ManagedSitesPath = r.String();
  n.ManagedSSLPath = r.String();
  n.ManagedUpstreamsPath = r.String();
  n.ManagedCachePath = r.String();
  n.BackupPath = r.String();
  n.SupportsHTTP2 = r.Bool();
  n.SupportsHTTP3 = r.Bool();
  n.SupportsStream = r.Bool();
  n.SupportsMail = r.Bool();
  n.SupportsBrotli = r.Bool();
  n.SupportsGeoIP2 = r.Bool();
  n.SupportsModSecurity = r.Bool();
  n.SupportsLua = r.Bool();
  n.SupportsHotReload = r.Bool();
  n.StubStatusEnabled = r.Bool();
  n.StubStatusURL = r.String();
  n.MetricsEnabled = r.Bool();
  n.MasterPID = r.OptInt();
  n.WorkerCount = r.OptInt();
  n.UptimeSeconds = r.OptInt();
  n.LastValidationStatus = r.OptString();
  n.LastValidationError = r.OptString();
  n.LastValidationAt = r.OptTime();
  n.LastReloadAt = r.OptTime();
  n.LastReloadStatus = r.OptString();
  n.LastReloadError = r.OptString();
  n.BackupEnabled = r.Bool();
  n.RollbackEnabled = r.Bool();
  n.LastKnownGoodConfigAt = r.OptTime();
  n.LastKnownGoodBackupPath = r.OptString();
  n.ClusterRole = r.OptString();
  n.Tags = r.Column(nginxJSONMap, "read tags: ");
  n.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  n.DetectedAt = r.OptTime();
  n.ManagedAt = r.OptTime();
  n.CreatedAt = r.Time();
  n.UpdatedAt = r.Time();
}

}  // namespace

core::Result<NginxRuntime> ReadNginxRuntime(const db::Row& row, int first) {
  db::RecordReader r(row, NginxRuntimeColumns::kCount, first);
  NginxRuntime n;
  readRuntimeColumns(r, n);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

core::Result<NginxRuntimeResponse> ReadNginxRuntimeResponse(const db::Row& row, int first) {
  db::RecordReader r(row, NginxRuntimeResponseColumns::kCount, first);
  NginxRuntimeResponse n;
  readRuntimeColumns(r, n.Runtime);
  n.NodeName = r.String();
  n.NodeStatus = r.String();
  n.HostName = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

boost::json::object ToJson(const NginxRuntimeMetrics& m) {
  boost::json::object o;
  o["id"] = m.ID;
  o["runtime_id"] = m.RuntimeID;
  o["active_connections"] = orNull(m.ActiveConnections);
  o["accepted_connections"] = orNull(m.AcceptedConnections);
  o["handled_connections"] = orNull(m.HandledConnections);
  o["total_requests"] = orNull(m.TotalRequests);
  o["reading_connections"] = orNull(m.ReadingConnections);
  o["writing_connections"] = orNull(m.WritingConnections);
  o["waiting_connections"] = orNull(m.WaitingConnections);
  o["requests_per_second"] = orNull(m.RequestsPerSecond);
  o["bytes_in_per_second"] = orNull(m.BytesInPerSecond);
  o["bytes_out_per_second"] = orNull(m.BytesOutPerSecond);
  o["cpu_percent"] = orNull(m.CPUPercent);
  o["memory_bytes"] = orNull(m.MemoryBytes);
  o["open_file_descriptors"] = orNull(m.OpenFileDescriptors);
  o["avg_request_time_ms"] = orNull(m.AvgRequestTimeMs);
  o["p95_request_time_ms"] = orNull(m.P95RequestTimeMs);
  o["p99_request_time_ms"] = orNull(m.P99RequestTimeMs);
  o["error_rate"] = orNull(m.ErrorRate);
  o["http_4xx_per_second"] = orNull(m.HTTP4xxPerSecond);
  o["http_5xx_per_second"] = orNull(m.HTTP5xxPerSecond);
  o["collection_source"] = m.CollectionSource;
  o["collected_at"] = TimeJson(m.CollectedAt);
  return o;
}

core::Result<NginxRuntimeMetrics> ReadNginxRuntimeMetrics(const db::Row& row, int first) {
  db::RecordReader r(row, NginxRuntimeMetricsColumns::kCount, first);
  NginxRuntimeMetrics m;
  m.ID = r.Int();
  m.RuntimeID = r.String();
  m.ActiveConnections = r.OptInt();
  m.AcceptedConnections = r.OptInt();
  m.HandledConnections = r.OptInt();
  m.TotalRequests = r.OptInt();
  m.ReadingConnections = r.OptInt();
  m.WritingConnections = r.OptInt();
  m.WaitingConnections = r.OptInt();
  m.RequestsPerSecond = r.OptDouble();
  m.BytesInPerSecond = r.OptInt();
  m.BytesOutPerSecond = r.OptInt();
  m.CPUPercent = r.OptDouble();
  m.MemoryBytes = r.OptInt();
  m.OpenFileDescriptors = r.OptInt();
  m.AvgRequestTimeMs = r.OptDouble();
  m.P95RequestTimeMs = r.OptDouble();
  m.P99RequestTimeMs = r.OptDouble();
  m.ErrorRate = r.OptDouble();
  m.HTTP4xxPerSecond = r.OptDouble();
  m.HTTP5xxPerSecond = r.OptDouble();
  m.CollectionSource = r.String();
  m.CollectedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return m;
}

boost::json::object ToJson(const NginxConfigBackup& b) {
  boost::json::object o;
  o["id"] = b.ID;
  o["runtime_id"] = b.RuntimeID;
  o["backup_name"] = b.BackupName;
  o["backup_type"] = b.BackupType;
  o["backup_path"] = b.BackupPath;
  o["checksum"] = b.Checksum;
  o["file_count"] = b.FileCount;
  o["total_size_bytes"] = b.TotalSizeBytes;
  o["created_by"] = b.CreatedBy;
  o["restore_point"] = b.RestorePoint;
  putMap(o, "metadata", b.Metadata);
  o["created_at"] = TimeJson(b.CreatedAt);
  return o;
}

core::Result<NginxConfigBackup> ReadNginxConfigBackup(const db::Row& row, int first) {
  db::RecordReader r(row, NginxConfigBackupColumns::kCount, first);
  NginxConfigBackup b;
  b.ID = r.String();
  b.RuntimeID = r.String();
  b.BackupName = r.String();
  b.BackupType = r.String();
  b.BackupPath = r.String();
  b.Checksum = r.String();
  b.FileCount = r.Int();
  b.TotalSizeBytes = r.Int();
  b.CreatedBy = r.String();
  b.RestorePoint = r.Bool();
  b.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  b.CreatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return b;
}

boost::json::object ToJson(const NginxReloadEvent& e) {
  boost::json::object o;
  o["id"] = e.ID;
  o["runtime_id"] = e.RuntimeID;
  o["action_type"] = e.ActionType;
  o["status"] = e.Status;
  o["triggered_by"] = e.TriggeredBy;
  putOpt(o, "config_test_passed", e.ConfigTestPassed);
  putOptText(o, "validation_output", e.ValidationOutput);
  putOptText(o, "error_output", e.ErrorOutput);
  putOpt(o, "duration_ms", e.DurationMs);
  putMap(o, "metadata", e.Metadata);
  o["created_at"] = TimeJson(e.CreatedAt);
  return o;
}

core::Result<NginxReloadEvent> ReadNginxReloadEvent(const db::Row& row, int first) {
  db::RecordReader r(row, NginxReloadEventColumns::kCount, first);
  NginxReloadEvent e;
  e.ID = r.String();
  e.RuntimeID = r.String();
  e.ActionType = r.String();
  e.Status = r.String();
  e.TriggeredBy = r.String();
  e.ConfigTestPassed = r.OptBool();
  e.ValidationOutput = r.OptString();
  e.ErrorOutput = r.OptString();
  e.DurationMs = r.OptInt();
  e.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  e.CreatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return e;
}

boost::json::object ToJson(const NginxManagedSite& s) {
  boost::json::object o;
  o["id"] = s.ID;
  o["runtime_id"] = s.RuntimeID;
  putOptText(o, "site_id", s.SiteID);
  o["domain"] = s.Domain;
  o["config_path"] = s.ConfigPath;
  o["enabled"] = s.Enabled;
  o["ssl_enabled"] = s.SSLEnabled;
  o["upstream_enabled"] = s.UpstreamEnabled;
  o["cache_enabled"] = s.CacheEnabled;
  o["waf_enabled"] = s.WAFEnabled;
  o["rate_limit_enabled"] = s.RateLimitEnabled;
  putOptTime(o, "last_deployed_at", s.LastDeployedAt);
  o["created_at"] = TimeJson(s.CreatedAt);
  o["updated_at"] = TimeJson(s.UpdatedAt);
  return o;
}

core::Result<NginxManagedSite> ReadNginxManagedSite(const db::Row& row, int first) {
  db::RecordReader r(row, NginxManagedSiteColumns::kCount, first);
  NginxManagedSite s;
  s.ID = r.String();
  s.RuntimeID = r.String();
  s.SiteID = r.OptString();
  s.Domain = r.String();
  s.ConfigPath = r.String();
  s.Enabled = r.Bool();
  s.SSLEnabled = r.Bool();
  s.UpstreamEnabled = r.Bool();
  s.CacheEnabled = r.Bool();
  s.WAFEnabled = r.Bool();
  s.RateLimitEnabled = r.Bool();
  s.LastDeployedAt = r.OptTime();
  s.CreatedAt = r.Time();
  s.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

}  // namespace models
