/*
 * Keeps the live nginx metrics of each node in Redis and reads the latest back. A snapshot is
 * serialised once; the same text goes to the latest key and to the head of the history list, and
 * then an event is published. GetLatestForNode parses that text again, so models::ToJson and
 * ParseNginxRuntimeMetricsPayload have to agree on the format.
 */
#include "services/nginx_runtime_metrics_service.h"

#include <boost/json.hpp>

#include "core/json.h"

namespace services {

namespace asio = boost::asio;

std::string NginxMetricsLatestKey(std::string_view nodeID) {
  return "nginx:runtime:metrics:" + std::string(nodeID);
}

std::string NginxMetricsHistoryKey(std::string_view nodeID) {
  return "nginx:runtime:metrics:history:" + std::string(nodeID);
}

// The latest key is written first, and a failure there returns before the history is touched. If
// the pipeline fails instead, the new latest value is already in place.
asio::awaitable<core::Status> NginxRuntimeMetricsService::ProcessMetrics(std::string nodeID,
                                                                          models::NginxRuntimeMetricsPayload p) {
  // Our writer cannot fail on a payload, so there is no marshal error.
  std::string data = json::Serialize(models::ToJson(p));

  std::string latest = NginxMetricsLatestKey(nodeID);
  auto set = co_await redis_->Command("SET", latest, data, "EX", kNginxMetricsLatestTTLSeconds);
  if (!set) co_return core::FailWrap("redis set: ", set.error());

  std::string history = NginxMetricsHistoryKey(nodeID);
  std::vector<std::vector<std::string>> cmds;
  cmds.push_back({"LPUSH", history, data});
  // LTRIM bounds are inclusive and LPUSH puts the newest entry first, so 0 to 119 keeps the 120
  // newest snapshots.
  cmds.push_back({"LTRIM", history, "0", std::to_string(kNginxMetricsHistoryLength - 1)});
  // Set anew with each snapshot, so the whole list disappears half an hour after the node's last
  // report.
  cmds.push_back({"EXPIRE", history, std::to_string(kNginxMetricsHistoryTTLSeconds)});
  auto replies = co_await redis_->Pipeline(std::move(cmds));
  if (!replies) co_return core::FailWrap("redis pipeline: ", replies.error());
  // A pipeline that ran can still hold an error reply for a single command, so each reply is
  // looked at.
  for (const auto& r : *replies) {
    if (r.IsError()) co_return core::Fail("redis pipeline: " + r.str);
  }
  (void)co_await events_.Publish(BuildNginxRuntimeMetricsEvent(nodeID, p));
  co_return core::Status{};
}

// The nodeID argument addresses the event, while node_id in the payload is taken from the snapshot
// itself.
events::Event BuildNginxRuntimeMetricsEvent(const std::string& nodeID, const models::NginxRuntimeMetricsPayload& p) {
  events::Event e = events::NewNodeReportEvent("nginx:runtime:metrics", nodeID);
  e.Payload = boost::json::object{{"node_id", p.NodeID},
                                  {"runtime_id", p.RuntimeID},
                                  {"status", p.Status},
                                  {"active_connections", p.ActiveConnections},
                                  {"cpu_percent", p.CPUPercent},
                                  {"memory_bytes", p.MemoryBytes},
                                  {"master_pid", p.MasterPID},
                                  {"worker_count", p.WorkerCount},
                                  {"collected_at", models::CollectedAtText(p)}};
  e.Metadata = boost::json::object{{"collector", "nginx-runtime"}};
  return e;
}

asio::awaitable<core::Result<models::NginxRuntimeMetricsPayload>> NginxRuntimeMetricsService::GetLatestForNode(
    std::string nodeID) {
  auto reply = co_await redis_->Command("GET", NginxMetricsLatestKey(nodeID));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The usual outcome when the node has sent nothing for a minute, since the key has then expired.
  if (reply->IsNil()) co_return core::Fail("redis: nil");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply->str, ec);
  if (ec) co_return core::Fail("unmarshal metrics: " + ec.message());
  if (!v.is_object()) co_return core::Fail("unmarshal metrics: not a JSON object");
  auto p = models::ParseNginxRuntimeMetricsPayload(v.get_object());
  if (!p) co_return core::FailWrap("unmarshal metrics: ", p.error());
  co_return std::move(*p);
}

}  // namespace services
