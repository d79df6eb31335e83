#pragma once
// The live nginx snapshot the node agent posts: the latest per node in
// Redis for a minute, a short history list per node for half an hour.
// Nothing of it goes to PostgreSQL.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event.h"
#include "events/event_system.h"
#include "models/nginx_runtime_snapshot.h"
#include "redis/client.h"

namespace services {

inline constexpr int64_t kNginxMetricsLatestTTLSeconds = 60;
inline constexpr int64_t kNginxMetricsHistoryTTLSeconds = 30 * 60;
inline constexpr int64_t kNginxMetricsHistoryLength = 120;

std::string NginxMetricsLatestKey(std::string_view nodeID);
std::string NginxMetricsHistoryKey(std::string_view nodeID);

class NginxRuntimeMetricsService {
 public:
  NginxRuntimeMetricsService(std::shared_ptr<redis::Client> redis, events::EventSystem& events)
      : redis_(std::move(redis)), events_(events) {}

  // Stores the snapshot of the node (latest key, then the history list) and
  // publishes "nginx:runtime:metrics" on the event bus (a refused event does
  // not fail it). Failures: "redis set: <cause>" (nothing written) or
  // "redis pipeline: <cause>".
  boost::asio::awaitable<core::Status> ProcessMetrics(std::string nodeID, models::NginxRuntimeMetricsPayload p);
  // The node's latest snapshot; a missing key is an error.
  boost::asio::awaitable<core::Result<models::NginxRuntimeMetricsPayload>> GetLatestForNode(std::string nodeID);

 private:
  std::shared_ptr<redis::Client> redis_;
  events::EventSystem& events_;
};

// The in-process event of one accepted snapshot.
events::Event BuildNginxRuntimeMetricsEvent(const std::string& nodeID, const models::NginxRuntimeMetricsPayload& p);

}  // namespace services
