/*
 * Stores each system report of a node in Redis and announces it as an event. The report is
 * serialized once, and that text goes both to a key holding the latest state and to the head of a
 * capped history list. The event is built separately from the metrics fields, with its own key
 * names. Redis comes first: if a write fails, the error is returned and no event is published.
 */
#include "services/system_metrics_service.h"

#include "core/json.h"

namespace services {

namespace bj = boost::json;

events::Event BuildSystemMetricsEvent(const std::string& nodeID, const models::SystemMetrics& m) {
  // Maps list their keys in byte order; the mount records keep their field
  // order.
  bj::object cpu{{"cores", m.CPU.Cores},
                 {"frequency_mhz", m.CPU.FrequencyMHz},
                 {"model", m.CPU.Model},
                 {"temperature_c", m.CPU.TemperatureC},
                 {"threads", m.CPU.Threads},
                 {"usage_percent", m.CPU.UsagePercent}};
  // Missing mounts and an empty list stay distinct for the reader: without a list the value is
  // null, with an empty list it is [].
  bj::value mounts = nullptr;
  if (m.Disk.Mounts) {
    bj::array a;
    for (const auto& mount : *m.Disk.Mounts) a.push_back(models::ToJson(mount));
    mounts = std::move(a);
  }
  bj::object disk{{"free_bytes", m.Disk.FreeBytes},
                  {"mounts", std::move(mounts)},
                  {"total_bytes", m.Disk.TotalBytes},
                  {"usage_percent", m.Disk.UsagePercent},
                  {"used_bytes", m.Disk.UsedBytes}};
  // In byte order "load15" comes before "load5", because '1' sorts below '5'.
  bj::object load{{"load1", m.LoadAverage.Load1}, {"load15", m.LoadAverage.Load15}, {"load5", m.LoadAverage.Load5}};
  bj::object memory{{"buffers_bytes", m.Memory.BuffersBytes},   {"cached_bytes", m.Memory.CachedBytes},
                    {"free_bytes", m.Memory.FreeBytes},         {"swap_total_bytes", m.Memory.SwapTotalBytes},
                    {"swap_used_bytes", m.Memory.SwapUsedBytes}, {"total_bytes", m.Memory.TotalBytes},
                    {"usage_percent", m.Memory.UsagePercent},   {"used_bytes", m.Memory.UsedBytes}};
  bj::object uptime{{"boot_time", m.Uptime.BootTimeUnix},
                    {"human", m.Uptime.UptimeHuman},
                    {"seconds", m.Uptime.UptimeSeconds}};
  bj::object metrics{{"cpu", std::move(cpu)},
                     {"disk", std::move(disk)},
                     {"load_average", std::move(load)},
                     {"memory", std::move(memory)},
                     {"uptime", std::move(uptime)}};

  events::Event e = events::NewNodeReportEvent("system:metrics", nodeID);
  e.Payload = bj::object{{"metrics", std::move(metrics)}, {"node_id", nodeID}};
  e.PayloadAsBuilt = true;
  e.Metadata = bj::object{{"agent_version", "1.0"}, {"collector", "system"}};
  return e;
}

boost::asio::awaitable<core::Status> SystemMetricsService::ProcessMetrics(std::string nodeID,
                                                                          models::SystemMetrics metrics) {
  std::string data = json::Serialize(models::ToJson(metrics));

  std::string latest = "system:metrics:" + nodeID;
  // Every report renews the 60 seconds, so the key disappears once a node has stopped reporting
  // for that long.
  auto set = co_await redis_->Command("SET", latest, data, "EX", "60");
  if (!set) co_return core::FailWrap("redis set: ", set.error());

  std::string history = "system:metrics:history:" + nodeID;
  std::vector<std::vector<std::string>> cmds;
  cmds.push_back({"LPUSH", history, data});
  // LPUSH puts the newest report at index 0 and LTRIM includes both ends, so 0 to 59 keeps 60
  // entries; the 61st report pushes out the oldest.
  cmds.push_back({"LTRIM", history, "0", std::to_string(kSystemMetricsHistory - 1)});
  // Renewed with each report, so the whole history goes ten minutes after the last one.
  cmds.push_back({"EXPIRE", history, "600"});
  auto replies = co_await redis_->Pipeline(std::move(cmds));
  if (!replies) co_return core::FailWrap("redis pipeline: ", replies.error());
  // A completed exchange says nothing about the single commands, as each has its own reply. The
  // first error reply is returned; commands that succeeded, and the latest-state key set earlier,
  // stay in effect.
  for (const auto& r : *replies)
    if (r.IsError()) co_return core::FailWrap("redis pipeline: ", core::Error{r.str, redis::kErrReply});

  // A refused event (full queue and failed overflow) does not fail the report.
  (void)co_await events_.Publish(BuildSystemMetricsEvent(nodeID, metrics));
  co_return core::Status{};
}

}  // namespace services
