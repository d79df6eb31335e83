/*
 * Maps rows of the nginx tables (runtimes, metrics, config backups, reload events, managed sites)
 * to structs and writes those structs as JSON. Each Read function wraps the row in a
 * db::RecordReader, takes the columns strictly in order and asks Done() once at the end whether
 * everything went well. The writers share a few small helpers that decide when a key is left out.
 * A plain runtime and its answer form with node details use the same column reader and the same
 * field writer, so a new runtime column has to be added to both of those and to the column list.
 */
#include "models/nginx_runtime.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/json_writer.h"
#include "models/user.h"

namespace models {

namespace {

// Tags and metadata of the nginx tables: a stored NULL reads as {}, a value
// that is not an object fails the record.
core::Result<boost::json::object> nginxJSONMap(const db::Row& row, int col) {
  // The result has two layers: the outer one carries an error, the inner optional is empty for a
  // stored NULL. Only the inner case is replaced by an empty object.
  auto m = JSONMapColumn(row, col);
  if (!m) return std::unexpected(m.error());
  return m->value_or(boost::json::object{});
}

// For texts held as plain strings, where the empty string is the only way to say "not set"; such a
// key is left out.
template <class W>
void putText(W& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}

// Leaves out an absent value only. A present 0 or false is data and is written, which matters for
// worker_count and config_test_passed.
template <class W, class T>
void putOpt(W& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.Field(key, *v);
}

// A nullable text: left out when null or empty.
template <class W>
void putOptText(W& w, std::string_view key, const std::optional<std::string>& v) {
  if (v && !v->empty()) w.Field(key, *v);
}

// Tests presence only; a time that is present is written whatever its value.
template <class W>
void putOptTime(W& w, std::string_view key, const std::optional<core::Time>& v) {
  if (v) w.Field(key, *v);
}

// Since nginxJSONMap reads NULL as {}, a NULL column and a stored {} look the same here, and both
// leave the key out.
template <class W>
void putMap(W& w, std::string_view key, const boost::json::object& v) {
  if (!v.empty()) w.Field(key, json::SortedMap{v});
}

}  // namespace

// The keys of a runtime, shared by its record and its answer form.
template <class W>
void runtimeFields(W& w, const NginxRuntime& r) {
  // Writes bare keys with no BeginObject or EndObject: the caller must have opened the object, and
  // may add keys of its own before closing it.
  w.Field("id", r.ID);
  w.Field("node_id", r.NodeID);
  w.Field("runtime_name", r.RuntimeName);
  w.Field("runtime_type", r.RuntimeType);
  w.Field("status", r.Status);
  w.Field("is_installed", r.IsInstalled);
  w.Field("management_mode", r.ManagementMode);
  w.Field("config_mode", r.ConfigMode);
  // From here to backup_path an empty text drops its key, whereas the identity and status fields
  // above appear even when empty.
  putText(w, "install_source", r.InstallSource);
  putText(w, "discovery_source", r.DiscoverySource);
  putText(w, "detected_version", r.DetectedVersion);
  putText(w, "binary_hash", r.BinaryHash);
  putText(w, "configure_arguments", r.ConfigureArguments);
  putText(w, "nginx_binary_path", r.NginxBinaryPath);
  putText(w, "nginx_config_path", r.NginxConfigPath);
  putText(w, "nginx_pid_path", r.NginxPidPath);
  putText(w, "nginx_service_name", r.NginxServiceName);
  putText(w, "nginx_modules_path", r.NginxModulesPath);
  putText(w, "nginx_logs_path", r.NginxLogsPath);
  putText(w, "nginx_temp_path", r.NginxTempPath);
  putText(w, "managed_include_path", r.ManagedIncludePath);
  putText(w, "managed_sites_path", r.ManagedSitesPath);
  putText(w, "managed_ssl_path", r.ManagedSSLPath);
  putText(w, "managed_upstreams_path", r.ManagedUpstreamsPath);
  putText(w, "managed_cache_path", r.ManagedCachePath);
  putText(w, "backup_path", r.BackupPath);
  // Flags are written unconditionally, so a client sees an explicit false instead of a missing
  // key.
  w.Field("supports_http2", r.SupportsHTTP2);
  w.Field("supports_http3", r.SupportsHTTP3);
  w.Field("supports_stream", r.SupportsStream);
  w.Field("supports_mail", r.SupportsMail);
  w.Field("supports_brotli", r.SupportsBrotli);
  w.Field("supports_geoip2", r.SupportsGeoIP2);
  w.Field("supports_modsecurity", r.SupportsModSecurity);
  w.Field("supports_lua", r.SupportsLua);
  w.Field("supports_hot_reload", r.SupportsHotReload);
  w.Field("stub_status_enabled", r.StubStatusEnabled);
  putText(w, "stub_status_url", r.StubStatusURL);
  w.Field("metrics_enabled", r.MetricsEnabled);
  // Process figures are left out only when null; a worker_count of 0 still shows up as 0.
  putOpt(w, "master_pid", r.MasterPID);
  putOpt(w, "worker_count", r.WorkerCount);
  putOpt(w, "uptime_seconds", r.UptimeSeconds);
  // For these nullable texts null and "" are treated alike, so a client cannot tell a NULL status
  // from an empty one.
  putOptText(w, "last_validation_status", r.LastValidationStatus);
  putOptText(w, "last_validation_error", r.LastValidationError);
  putOptTime(w, "last_validation_at", r.LastValidationAt);
  putOptTime(w, "last_reload_at", r.LastReloadAt);
  putOptText(w, "last_reload_status", r.LastReloadStatus);
  putOptText(w, "last_reload_error", r.LastReloadError);
  w.Field("backup_enabled", r.BackupEnabled);
  w.Field("rollback_enabled", r.RollbackEnabled);
  putOptTime(w, "last_known_good_config_at", r.LastKnownGoodConfigAt);
  putOptText(w, "last_known_good_backup_path", r.LastKnownGoodBackupPath);
  putOptText(w, "cluster_role", r.ClusterRole);
  // Both maps disappear from the answer when they have no entries.
  putMap(w, "tags", r.Tags);
  putMap(w, "metadata", r.Metadata);
  putOptTime(w, "detected_at", r.DetectedAt);
  putOptTime(w, "managed_at", r.ManagedAt);
  w.Field("created_at", r.CreatedAt);
  w.Field("updated_at", r.UpdatedAt);
}

template <class W>
void WriteJson(W& w, const NginxRuntime& r) {
  w.BeginObject();
  runtimeFields(w, r);
  w.EndObject();
}

// The answer is flat: the node's name, status and host name follow updated_at in the same object
// as the runtime's keys, not in a nested one. Each of the three is left out when empty.
template <class W>
void WriteJson(W& w, const NginxRuntimeResponse& r) {
  w.BeginObject();
  runtimeFields(w, r.Runtime);
  putText(w, "node_name", r.NodeName);
  putText(w, "node_status", r.NodeStatus);
  putText(w, "host_name", r.HostName);
  w.EndObject();
}

namespace {

// The 58 columns, for a reader that may read more after them.
void readRuntimeColumns(db::RecordReader& r, NginxRuntime& n) {
  // Every call takes the next column, so these lines must stay in the order of the runtime's
  // column list. The compiler cannot help: with two neighbouring String() lines swapped, the
  // values would land in each other's fields without an error.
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
  // Nine supports_ flags and the stub status flag come as a run of ten Bool() reads; one left out
  // would shift every later column by one place.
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
  // The Opt reads keep a NULL apart from 0, which putOpt needs to decide whether the key is
  // written.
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
  // Both JSON columns go through the same function, so the text given with each names the column
  // in a failure. A value that is not an object fails the whole record.
  n.Tags = r.Column(nginxJSONMap, "read tags: ");
  n.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  n.DetectedAt = r.OptTime();
  n.ManagedAt = r.OptTime();
  n.CreatedAt = r.Time();
  n.UpdatedAt = r.Time();
}

}  // namespace

// Reads a runtime that starts at column first, which lets a row carry other columns before it.
core::Result<NginxRuntime> ReadNginxRuntime(const db::Row& row, int first) {
  db::RecordReader r(row, NginxRuntimeColumns::kCount, first);
  NginxRuntime n;
  readRuntimeColumns(r, n);
  // Has to come after the last read; n may be only partly filled until this check has passed.
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

// Uses one reader for the whole row, so the node columns are taken from where readRuntimeColumns
// stopped: after the 58 runtime columns, node_name is the 59th, node_status the 60th and host_name
// the 61st.
core::Result<NginxRuntimeResponse> ReadNginxRuntimeResponse(const db::Row& row, int first) {
  // The count is that of the longer answer list, not NginxRuntimeColumns::kCount, because three
  // more reads follow the shared ones.
  db::RecordReader r(row, NginxRuntimeResponseColumns::kCount, first);
  NginxRuntimeResponse n;
  readRuntimeColumns(r, n.Runtime);
  n.NodeName = r.String();
  n.NodeStatus = r.String();
  n.HostName = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

// Unlike the runtime writer, this one uses none of the put helpers: each figure goes straight to
// Field, with no test here that would drop the key of an absent one.
template <class W>
void WriteJson(W& w, const NginxRuntimeMetrics& m) {
  w.BeginObject();
  w.Field("id", m.ID);
  w.Field("runtime_id", m.RuntimeID);
  w.Field("active_connections", m.ActiveConnections);
  w.Field("accepted_connections", m.AcceptedConnections);
  w.Field("handled_connections", m.HandledConnections);
  w.Field("total_requests", m.TotalRequests);
  w.Field("reading_connections", m.ReadingConnections);
  w.Field("writing_connections", m.WritingConnections);
  w.Field("waiting_connections", m.WaitingConnections);
  w.Field("requests_per_second", m.RequestsPerSecond);
  w.Field("bytes_in_per_second", m.BytesInPerSecond);
  w.Field("bytes_out_per_second", m.BytesOutPerSecond);
  w.Field("cpu_percent", m.CPUPercent);
  w.Field("memory_bytes", m.MemoryBytes);
  w.Field("open_file_descriptors", m.OpenFileDescriptors);
  w.Field("avg_request_time_ms", m.AvgRequestTimeMs);
  w.Field("p95_request_time_ms", m.P95RequestTimeMs);
  w.Field("p99_request_time_ms", m.P99RequestTimeMs);
  w.Field("error_rate", m.ErrorRate);
  w.Field("http_4xx_per_second", m.HTTP4xxPerSecond);
  w.Field("http_5xx_per_second", m.HTTP5xxPerSecond);
  w.Field("collection_source", m.CollectionSource);
  w.Field("collected_at", m.CollectedAt);
  w.EndObject();
}

core::Result<NginxRuntimeMetrics> ReadNginxRuntimeMetrics(const db::Row& row, int first) {
  db::RecordReader r(row, NginxRuntimeMetricsColumns::kCount, first);
  NginxRuntimeMetrics m;
  // The id is an integer here, while the other records in this file have a text id.
  m.ID = r.Int();
  m.RuntimeID = r.String();
  // The figures from here to http_5xx_per_second are nullable, so a sample that lacks some of them
  // can still be read.
  m.ActiveConnections = r.OptInt();
  m.AcceptedConnections = r.OptInt();
  m.HandledConnections = r.OptInt();
  m.TotalRequests = r.OptInt();
  m.ReadingConnections = r.OptInt();
  m.WritingConnections = r.OptInt();
  m.WaitingConnections = r.OptInt();
  // Mind the types when adding a figure: requests per second are fractional, but the byte rates
  // that follow are read as whole numbers.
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
  // Source and collection time have no optional form, unlike the figures between them and
  // runtime_id.
  m.CollectionSource = r.String();
  m.CollectedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return m;
}

template <class W>
void WriteJson(W& w, const NginxConfigBackup& b) {
  w.BeginObject();
  w.Field("id", b.ID);
  w.Field("runtime_id", b.RuntimeID);
  w.Field("backup_name", b.BackupName);
  w.Field("backup_type", b.BackupType);
  w.Field("backup_path", b.BackupPath);
  w.Field("checksum", b.Checksum);
  w.Field("file_count", b.FileCount);
  w.Field("total_size_bytes", b.TotalSizeBytes);
  w.Field("created_by", b.CreatedBy);
  w.Field("restore_point", b.RestorePoint);
  // The one key of a backup that can be missing; the others are written even when empty, 0 or
  // false.
  putMap(w, "metadata", b.Metadata);
  w.Field("created_at", b.CreatedAt);
  w.EndObject();
}

// Takes the columns in the order of NginxConfigBackupColumns; the WriteJson above happens to name
// its keys in the same order, which makes the two easy to compare after a change.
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
  // A NULL gives an empty map, which the writer then leaves out, so a backup without metadata is
  // not an error.
  b.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  b.CreatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return b;
}

template <class W>
void WriteJson(W& w, const NginxReloadEvent& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("runtime_id", e.RuntimeID);
  w.Field("action_type", e.ActionType);
  w.Field("status", e.Status);
  w.Field("triggered_by", e.TriggeredBy);
  // Three outcomes reach the client: true, false, or no key when the column is NULL. A failed test
  // is therefore never confused with an unrecorded one.
  putOpt(w, "config_test_passed", e.ConfigTestPassed);
  putOptText(w, "validation_output", e.ValidationOutput);
  putOptText(w, "error_output", e.ErrorOutput);
  // A duration of 0 ms is written; only a NULL leaves the key out.
  putOpt(w, "duration_ms", e.DurationMs);
  putMap(w, "metadata", e.Metadata);
  w.Field("created_at", e.CreatedAt);
  w.EndObject();
}

core::Result<NginxReloadEvent> ReadNginxReloadEvent(const db::Row& row, int first) {
  db::RecordReader r(row, NginxReloadEventColumns::kCount, first);
  NginxReloadEvent e;
  e.ID = r.String();
  e.RuntimeID = r.String();
  e.ActionType = r.String();
  e.Status = r.String();
  e.TriggeredBy = r.String();
  // Read as an optional and not as a plain Bool(), which would have no room for the third state
  // that the writer passes on.
  e.ConfigTestPassed = r.OptBool();
  e.ValidationOutput = r.OptString();
  e.ErrorOutput = r.OptString();
  e.DurationMs = r.OptInt();
  e.Metadata = r.Column(nginxJSONMap, "read metadata: ");
  e.CreatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return e;
}

template <class W>
void WriteJson(W& w, const NginxManagedSite& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.Field("runtime_id", s.RuntimeID);
  // The link to a site is optional: a managed site with a NULL or empty site_id is still written,
  // identified by its own id and its domain.
  putOptText(w, "site_id", s.SiteID);
  w.Field("domain", s.Domain);
  w.Field("config_path", s.ConfigPath);
  w.Field("enabled", s.Enabled);
  w.Field("ssl_enabled", s.SSLEnabled);
  w.Field("upstream_enabled", s.UpstreamEnabled);
  w.Field("cache_enabled", s.CacheEnabled);
  w.Field("waf_enabled", s.WAFEnabled);
  w.Field("rate_limit_enabled", s.RateLimitEnabled);
  // Missing until a deployment time is stored, whereas created_at and updated_at are always
  // present.
  putOptTime(w, "last_deployed_at", s.LastDeployedAt);
  w.Field("created_at", s.CreatedAt);
  w.Field("updated_at", s.UpdatedAt);
  w.EndObject();
}

core::Result<NginxManagedSite> ReadNginxManagedSite(const db::Row& row, int first) {
  db::RecordReader r(row, NginxManagedSiteColumns::kCount, first);
  NginxManagedSite s;
  s.ID = r.String();
  s.RuntimeID = r.String();
  // Nullable, in contrast to the runtime_id before it.
  s.SiteID = r.OptString();
  s.Domain = r.String();
  s.ConfigPath = r.String();
  // Six flags in a row share one type, so a wrong order here would mix up settings, such as SSL
  // with cache, without any error.
  s.Enabled = r.Bool();
  s.SSLEnabled = r.Bool();
  s.UpstreamEnabled = r.Bool();
  s.CacheEnabled = r.Bool();
  s.WAFEnabled = r.Bool();
  s.RateLimitEnabled = r.Bool();
  s.LastDeployedAt = r.OptTime();
  s.CreatedAt = r.Time();
  s.UpdatedAt = r.Time();
  // As in the other readers, the record is handed out only after the row as a whole has been
  // accepted.
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

// Kept below all the templates, whose bodies are visible only in this file. A new record type
// needs its own line here as well as its WriteJson.
QM_JSON_RECORD(NginxRuntime)
QM_JSON_RECORD(NginxRuntimeResponse)
QM_JSON_RECORD(NginxRuntimeMetrics)
QM_JSON_RECORD(NginxConfigBackup)
QM_JSON_RECORD(NginxReloadEvent)
QM_JSON_RECORD(NginxManagedSite)

}  // namespace models
