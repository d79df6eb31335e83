#pragma once
// The reports the node agent posts: traffic figures shaped like dashboard
// cards, and the system snapshot. Decoding follows the binding rules of the
// API: unknown keys are ignored, null leaves the zero value, a value of the
// wrong JSON type (a fraction or an out-of-range number for an integer
// field included) fails; no field is required.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/time.h"

namespace models {

using core::ZonedTime;

struct MetricChange {
  double Value = 0;
  std::string Type;
};

struct Metric {
  std::string ID;
  std::string Title;
  double Value = 0;
  std::string Unit;
  std::string DisplayValue;
  std::optional<MetricChange> Change;  // omitted when absent
  double PreviousValue = 0;
  std::optional<std::vector<int64_t>> Sparkline;  // null when absent
  std::string Status;
};

struct TrafficPayload {
  std::string NodeID;
  std::optional<std::vector<Metric>> Metrics;  // null when absent
  ZonedTime Received;                          // the zero time when absent
};

core::Result<TrafficPayload> DecodeTrafficPayload(const boost::json::object& o);
boost::json::value ToJson(const Metric& m);
boost::json::value MetricsJson(const std::optional<std::vector<Metric>>& list);

struct UptimeMetrics {
  uint64_t UptimeSeconds = 0;
  std::string UptimeHuman;
  int64_t BootTimeUnix = 0;
};

struct CPUMetrics {
  double UsagePercent = 0;
  int64_t Cores = 0;
  int64_t Threads = 0;
  std::string Model;
  double FrequencyMHz = 0;
  double TemperatureC = 0;  // omitted when 0
};

struct MemoryMetrics {
  uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0, CachedBytes = 0, BuffersBytes = 0;
  double UsagePercent = 0;
  uint64_t SwapTotalBytes = 0, SwapUsedBytes = 0;  // omitted when 0
};

struct DiskMount {
  std::string Name;
  std::string Label;
  uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0;
  std::string Type;
  double UsagePercent = 0;
};

struct DiskMetrics {
  uint64_t TotalBytes = 0, UsedBytes = 0, FreeBytes = 0;
  double UsagePercent = 0;
  std::optional<std::vector<DiskMount>> Mounts;  // null when absent
};

struct LoadAvgMetrics {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

struct SystemMetrics {
  std::string NodeID;
  ZonedTime Timestamp;
  UptimeMetrics Uptime;
  CPUMetrics CPU;
  MemoryMetrics Memory;
  DiskMetrics Disk;
  LoadAvgMetrics LoadAverage;
};

core::Result<SystemMetrics> DecodeSystemMetrics(const boost::json::object& o);
boost::json::object ToJson(const SystemMetrics& m);
boost::json::value ToJson(const DiskMount& m);

}  // namespace models
