#pragma once
// The nginx installation of the server node: the runtime row, the runtime
// with its node as the admin routes show it, the four tables the node agent
// fills about it (collected metrics, configuration backups, reload events,
// managed sites). The live snapshot the agent posts is in
// models/nginx_runtime_snapshot.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"

namespace models {

// One row of nginx_runtimes. Plain texts the agent has not filled are "";
// the nullable columns are optionals. Tags and metadata are never absent:
// a stored NULL reads as an empty object.
struct NginxRuntime {
  std::string ID;
  std::string NodeID;
  std::string RuntimeName;
  std::string RuntimeType;
  std::string Status;
  bool IsInstalled = false;
  std::string ManagementMode;
  std::string ConfigMode;
  std::string InstallSource;
  std::string DiscoverySource;
  std::string DetectedVersion;
  std::string BinaryHash;
  std::string ConfigureArguments;
  std::string NginxBinaryPath;
  std::string NginxConfigPath;
  std::string NginxPidPath;
  std::string NginxServiceName;
  std::string NginxModulesPath;
  std::string NginxLogsPath;
  std::string NginxTempPath;
  std::string ManagedIncludePath;
  std::string ManagedSitesPath;
  std::string ManagedSSLPath;
  std::string ManagedUpstreamsPath;
  std::string ManagedCachePath;
  std::string BackupPath;
  bool SupportsHTTP2 = false;
  bool SupportsHTTP3 = false;
  bool SupportsStream = false;
  bool SupportsMail = false;
  bool SupportsBrotli = false;
  bool SupportsGeoIP2 = false;
  bool SupportsModSecurity = false;
  bool SupportsLua = false;
  bool SupportsHotReload = false;
  bool StubStatusEnabled = false;
  std::string StubStatusURL;
  bool MetricsEnabled = false;
  std::optional<int64_t> MasterPID;
  std::optional<int64_t> WorkerCount;  // a 32-bit column
  std::optional<int64_t> UptimeSeconds;
  std::optional<std::string> LastValidationStatus;
  std::optional<std::string> LastValidationError;
  std::optional<core::Time> LastValidationAt;
  std::optional<core::Time> LastReloadAt;
  std::optional<std::string> LastReloadStatus;
  std::optional<std::string> LastReloadError;
  bool BackupEnabled = false;
  bool RollbackEnabled = false;
  std::optional<core::Time> LastKnownGoodConfigAt;
  std::optional<std::string> LastKnownGoodBackupPath;
  std::optional<std::string> ClusterRole;
  boost::json::object Tags;
  boost::json::object Metadata;
  std::optional<core::Time> DetectedAt;
  std::optional<core::Time> ManagedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

// The runtime with three texts of its node ("" when the node row is gone).
struct NginxRuntimeResponse {
  NginxRuntime Runtime;
  std::string NodeName;
  std::string NodeStatus;
  std::string HostName;
};

// Keys in column order; empty texts, nulls and empty objects of the
// optional columns are left out.
template <class W>
void WriteJson(W& w, const NginxRuntime& r);
boost::json::object ToJson(const NginxRuntime& r);
// The runtime's keys, then node_name, node_status, host_name, each left out
// when empty.
template <class W>
void WriteJson(W& w, const NginxRuntimeResponse& r);
boost::json::object ToJson(const NginxRuntimeResponse& r);

struct NginxRuntimeColumns {
  static constexpr std::string_view kList =
      "id::text, node_id::text, runtime_name, runtime_type, status, is_installed, management_mode, "
      "config_mode, install_source, discovery_source, detected_version, binary_hash, configure_arguments, "
      "nginx_binary_path, nginx_config_path, nginx_pid_path, nginx_service_name, nginx_modules_path, "
      "nginx_logs_path, nginx_temp_path, managed_include_path, managed_sites_path, managed_ssl_path, "
      "managed_upstreams_path, managed_cache_path, backup_path, supports_http2, supports_http3, "
      "supports_stream, supports_mail, supports_brotli, supports_geoip2, supports_modsecurity, supports_lua, "
      "supports_hot_reload, stub_status_enabled, stub_status_url, metrics_enabled, master_pid, worker_count, "
      "uptime_seconds, last_validation_status, last_validation_error, last_validation_at, last_reload_at, "
      "last_reload_status, last_reload_error, backup_enabled, rollback_enabled, last_known_good_config_at, "
      "last_known_good_backup_path, cluster_role, tags, metadata, detected_at, managed_at, created_at, "
      "updated_at";
  static constexpr int kCount = db::CountColumns(kList);
  static_assert(kCount == 58);
};
core::Result<NginxRuntime> ReadNginxRuntime(const db::Row& row, int first = 0);

// The runtime's columns followed by the node's three texts; the statement
// names the node's columns node_name, node_status and host_name.
struct NginxRuntimeResponseColumns {
  static constexpr std::string_view kNode =
      "COALESCE(node_name, ''), COALESCE(node_status, ''), COALESCE(host_name, '')";
  static constexpr int kCount = NginxRuntimeColumns::kCount + db::CountColumns(kNode);
};
core::Result<NginxRuntimeResponse> ReadNginxRuntimeResponse(const db::Row& row, int first = 0);

// A row of nginx_runtime_metrics; every measurement is null when absent.
struct NginxRuntimeMetrics {
  int64_t ID = 0;
  std::string RuntimeID;
  std::optional<int64_t> ActiveConnections;
  std::optional<int64_t> AcceptedConnections;
  std::optional<int64_t> HandledConnections;
  std::optional<int64_t> TotalRequests;
  std::optional<int64_t> ReadingConnections;
  std::optional<int64_t> WritingConnections;
  std::optional<int64_t> WaitingConnections;
  std::optional<double> RequestsPerSecond;
  std::optional<int64_t> BytesInPerSecond;
  std::optional<int64_t> BytesOutPerSecond;
  std::optional<double> CPUPercent;
  std::optional<int64_t> MemoryBytes;
  std::optional<int64_t> OpenFileDescriptors;
  std::optional<double> AvgRequestTimeMs;
  std::optional<double> P95RequestTimeMs;
  std::optional<double> P99RequestTimeMs;
  std::optional<double> ErrorRate;
  std::optional<double> HTTP4xxPerSecond;
  std::optional<double> HTTP5xxPerSecond;
  std::string CollectionSource;
  core::Time CollectedAt;
};
template <class W>
void WriteJson(W& w, const NginxRuntimeMetrics& m);
boost::json::object ToJson(const NginxRuntimeMetrics& m);
struct NginxRuntimeMetricsColumns {
  static constexpr std::string_view kList =
      "id, runtime_id::text, active_connections, accepted_connections, handled_connections, total_requests, "
      "reading_connections, writing_connections, waiting_connections, requests_per_second, "
      "bytes_in_per_second, bytes_out_per_second, cpu_percent, memory_bytes, open_file_descriptors, "
      "avg_request_time_ms, p95_request_time_ms, p99_request_time_ms, error_rate, http_4xx_per_second, "
      "http_5xx_per_second, collection_source, collected_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<NginxRuntimeMetrics> ReadNginxRuntimeMetrics(const db::Row& row, int first = 0);

struct NginxConfigBackup {
  std::string ID;
  std::string RuntimeID;
  std::string BackupName;
  std::string BackupType;
  std::string BackupPath;
  std::string Checksum;
  int64_t FileCount = 0;
  int64_t TotalSizeBytes = 0;
  std::string CreatedBy;
  bool RestorePoint = false;
  boost::json::object Metadata;  // left out when empty
  core::Time CreatedAt;
};
template <class W>
void WriteJson(W& w, const NginxConfigBackup& b);
boost::json::object ToJson(const NginxConfigBackup& b);
struct NginxConfigBackupColumns {
  static constexpr std::string_view kList =
      "id::text, runtime_id::text, backup_name, backup_type, backup_path, checksum, file_count, "
      "total_size_bytes, created_by, restore_point, metadata, created_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<NginxConfigBackup> ReadNginxConfigBackup(const db::Row& row, int first = 0);

struct NginxReloadEvent {
  std::string ID;
  std::string RuntimeID;
  std::string ActionType;
  std::string Status;
  std::string TriggeredBy;
  std::optional<bool> ConfigTestPassed;         // left out when null
  std::optional<std::string> ValidationOutput;  // left out when null
  std::optional<std::string> ErrorOutput;       // left out when null
  std::optional<int64_t> DurationMs;            // left out when null
  boost::json::object Metadata;                 // left out when empty
  core::Time CreatedAt;
};
template <class W>
void WriteJson(W& w, const NginxReloadEvent& e);
boost::json::object ToJson(const NginxReloadEvent& e);
struct NginxReloadEventColumns {
  static constexpr std::string_view kList =
      "id::text, runtime_id::text, action_type, status, triggered_by, config_test_passed, validation_output, "
      "error_output, duration_ms, metadata, created_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<NginxReloadEvent> ReadNginxReloadEvent(const db::Row& row, int first = 0);

struct NginxManagedSite {
  std::string ID;
  std::string RuntimeID;
  std::optional<std::string> SiteID;  // left out when null
  std::string Domain;
  std::string ConfigPath;
  bool Enabled = false;
  bool SSLEnabled = false;
  bool UpstreamEnabled = false;
  bool CacheEnabled = false;
  bool WAFEnabled = false;
  bool RateLimitEnabled = false;
  std::optional<core::Time> LastDeployedAt;  // left out when null
  core::Time CreatedAt;
  core::Time UpdatedAt;
};
template <class W>
void WriteJson(W& w, const NginxManagedSite& s);
boost::json::object ToJson(const NginxManagedSite& s);
struct NginxManagedSiteColumns {
  static constexpr std::string_view kList =
      "id::text, runtime_id::text, site_id::text, domain, config_path, enabled, ssl_enabled, "
      "upstream_enabled, cache_enabled, waf_enabled, rate_limit_enabled, last_deployed_at, created_at, "
      "updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<NginxManagedSite> ReadNginxManagedSite(const db::Row& row, int first = 0);

}  // namespace models
