#pragma once
// Turns a traffic report of the node agent into one "traffic:metrics" event
// of the event system, whose handlers cache, broadcast and store it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event_system.h"
#include "models/metrics.h"

namespace services {

class TrafficService {
 public:
  explicit TrafficService(events::EventSystem& events) : events_(events) {}

  // "node_id required" for an empty node id; otherwise the publish error
  // as it is ("failed to publish event: ...").
  boost::asio::awaitable<core::Status> ProcessMetrics(std::string nodeID, models::TrafficPayload payload);

 private:
  events::EventSystem& events_;
};

// The event of one report, as published.
events::Event BuildTrafficEvent(const std::string& nodeID, const models::TrafficPayload& payload);

}  // namespace services
