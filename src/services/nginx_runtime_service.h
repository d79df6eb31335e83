#pragma once
// The registry of the node's nginx installation: one runtime row (single-
// node mode allows only one, ever), its edits, and read access to the four
// tables the node agent fills about it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "models/nginx_runtime.h"

namespace services {

// Identity of a request value the node agent could not use safely (a path
// or a service name that it would put into a command).
inline constexpr std::string_view kErrInvalidRuntimeField = "invalid nginx runtime field";
// Identity of "nginx runtime not found" (update of an unknown id).
inline constexpr std::string_view kErrNginxRuntimeNotFound = "nginx runtime not found";

struct CreateNginxRuntimeRequest {
  std::string NodeID;
  std::string RuntimeName;
  std::string RuntimeType;     // "" becomes "nginx"
  std::string ManagementMode;  // "" becomes "unmanaged"
  std::string ConfigMode;      // "" becomes "full"
  std::string NginxBinaryPath;
  std::string NginxConfigPath;
  std::string NginxPidPath;
  bool SupportsHTTP2 = false;
  bool SupportsHTTP3 = false;
  bool SupportsStream = false;
  bool SupportsHotReload = false;
  bool MetricsEnabled = false;
  boost::json::object Tags;
  boost::json::object Metadata;
};

// Every key optional: an absent (or null) key keeps the stored value.
struct UpdateNginxRuntimeRequest {
  std::optional<std::string> RuntimeName;
  std::optional<std::string> Status;
  std::optional<std::string> ManagementMode;
  std::optional<std::string> ConfigMode;
  std::optional<bool> SupportsHTTP2;
  std::optional<bool> SupportsHTTP3;
  std::optional<bool> SupportsStream;
  std::optional<bool> SupportsBrotli;
  std::optional<bool> SupportsGeoIP2;
  std::optional<bool> SupportsModSecurity;
  std::optional<bool> SupportsLua;
  std::optional<bool> SupportsHotReload;
  std::optional<bool> StubStatusEnabled;
  std::optional<bool> MetricsEnabled;
  std::optional<std::string> NginxBinaryPath;
  std::optional<std::string> NginxConfigPath;
  std::optional<std::string> NginxPidPath;
  std::optional<std::string> NginxServiceName;
  std::optional<std::string> ManagedIncludePath;
  std::optional<std::string> ManagedSitesPath;
  std::optional<std::string> ManagedSSLPath;
  std::optional<std::string> ManagedUpstreamsPath;
  std::optional<std::string> ManagedCachePath;
  std::optional<std::string> BackupPath;
  std::optional<bool> BackupEnabled;
  std::optional<bool> RollbackEnabled;
  std::optional<std::string> ClusterRole;
  std::optional<boost::json::object> Tags;      // replaces the stored object whole
  std::optional<boost::json::object> Metadata;  // replaces the stored object whole
};

struct NginxRuntimeFilter {
  std::string NodeID;
  std::string Status;
  std::string ManagementMode;
  std::string RuntimeType;
};

class NginxRuntimeService {
 public:
  explicit NginxRuntimeService(db::Pool& db) : db_(db) {}

  boost::asio::awaitable<core::Result<models::NginxRuntime>> CreateNginxRuntime(CreateNginxRuntimeRequest req);
  // An unknown id fails with the pool's no-row error (core::kErrNoRows).
  boost::asio::awaitable<core::Result<models::NginxRuntimeResponse>> GetNginxRuntimeByID(std::string id);
  // The oldest runtime, or nullopt when there is none.
  boost::asio::awaitable<core::Result<std::optional<models::NginxRuntimeResponse>>> GetCurrentNginxRuntime();
  // Newest first.
  boost::asio::awaitable<core::Result<std::vector<models::NginxRuntimeResponse>>> ListNginxRuntimes(
      int64_t limit, int64_t offset, NginxRuntimeFilter filter);
  boost::asio::awaitable<core::Result<models::NginxRuntime>> UpdateNginxRuntime(std::string id,
                                                                               UpdateNginxRuntimeRequest req);
  // Soft delete: the row stays, "inactive". An unknown id is no error.
  boost::asio::awaitable<core::Status> DeleteNginxRuntime(std::string id);

  boost::asio::awaitable<core::Result<std::vector<models::NginxRuntimeMetrics>>> GetRuntimeMetrics(
      std::string runtimeID, int64_t limit);
  boost::asio::awaitable<core::Result<std::vector<models::NginxConfigBackup>>> GetRuntimeBackups(
      std::string runtimeID);
  boost::asio::awaitable<core::Result<std::vector<models::NginxReloadEvent>>> GetRuntimeReloadEvents(
      std::string runtimeID, int64_t limit);
  boost::asio::awaitable<core::Result<std::vector<models::NginxManagedSite>>> GetRuntimeManagedSites(
      std::string runtimeID);

 private:
  db::Pool& db_;
};

// The node agent puts the runtime's paths and service name into commands:
// a path, when given and not empty, must be absolute and free of control
// characters; a service name, when not empty, must be made of
// [A-Za-z0-9@._-] and not start with "-" (an option to the service manager).
// Failures carry kErrInvalidRuntimeField.
core::Status ValidateRuntimePath(std::string_view field, std::string_view path);
core::Status ValidateServiceName(std::string_view name);
core::Status ValidateCreateRequest(const CreateNginxRuntimeRequest& req);
core::Status ValidateUpdateRequest(const UpdateNginxRuntimeRequest& req);

}  // namespace services
