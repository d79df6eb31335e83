/*
 * Wraps a node's report in an event and publishes it; the event carries two times, the moment it
 * was built as its timestamp and the report's own received time in the metadata.
 */
#include "services/traffic_service.h"

namespace services {

events::Event BuildTrafficEvent(const std::string& nodeID, const models::TrafficPayload& payload) {
  events::Event e;
  e.Type = "traffic:metrics";
  // The queue gives it an id.
  e.Priority = events::PriorityNormal;
  e.Timestamp = core::Time::Now();
  e.SourceID = "api_traffic";
  e.NodeID = nodeID;
  // The metric cards keep their field order inside the payload.
  e.Payload = boost::json::object{{"metrics", models::MetricsJson(payload.Metrics)}};
  e.PayloadAsBuilt = true;
  e.Metadata = boost::json::object{{"received", core::FormatZonedTime(payload.Received)}, {"source", "agent"}};
  return e;
}

boost::asio::awaitable<core::Status> TrafficService::ProcessMetrics(std::string nodeID,
                                                                    models::TrafficPayload payload) {
  // Checked before the event is built, so no report is published without its node.
  if (nodeID.empty()) co_return core::Fail("node_id required");
  co_return co_await events_.Publish(BuildTrafficEvent(nodeID, payload));
}

}  // namespace services
