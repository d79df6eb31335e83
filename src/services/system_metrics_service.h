#pragma once
// System reports of the node agent: the latest per node and a short history
// in Redis, and one "system:metrics" event per report.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event_system.h"
#include "models/metrics.h"
#include "redis/client.h"

namespace services {

inline constexpr int kSystemMetricsHistory = 60;

class SystemMetricsService {
 public:
  SystemMetricsService(std::shared_ptr<redis::Client> redis, events::EventSystem& events)
      : redis_(std::move(redis)), events_(events) {}

  // SET "system:metrics:<node>" (60 s), then LPUSH / LTRIM 0 59 / EXPIRE 600
  // of "system:metrics:history:<node>" in one exchange, then the event.
  // "redis set: ..." or "redis pipeline: ..."; the event's own fate is not
  // looked at.
  boost::asio::awaitable<core::Status> ProcessMetrics(std::string nodeID, models::SystemMetrics metrics);

 private:
  std::shared_ptr<redis::Client> redis_;
  events::EventSystem& events_;
};

// The event of one report: payload {"metrics": {...}, "node_id"} with the
// key names of the browser side, stamped in UTC.
events::Event BuildSystemMetricsEvent(const std::string& nodeID, const models::SystemMetrics& m);

}  // namespace services
