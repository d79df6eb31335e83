#include "services/nginx_runtime_actions_service.h"

namespace services {

events::Event NewNginxActionJob(const std::string& nodeID, const std::string& runtimeID, const std::string& action,
                                const std::string& triggeredBy, core::Time now) {
  events::Event e;
  e.Type = std::string(kNginxRuntimeActionType);
  e.ID = "nginx_" + std::to_string(now.UnixNano());
  e.Priority = events::PriorityLow;
  e.Timestamp = now;
  e.TimestampUTC = true;
  e.SourceID = "quelmarin-server";
  e.NodeID = nodeID;
  boost::json::object payload;
  payload["action"] = action;
  payload["runtime_id"] = runtimeID;
  payload["triggered_by"] = triggeredBy;
  e.Payload = std::move(payload);
  boost::json::object metadata;
  // Rebuilding the time with zero nanoseconds drops the fraction, so 12:00:00.75 is written as
  // 12:00:00, while Timestamp keeps the full precision.
  metadata["queued_at"] = core::FormatRFC3339UTC(core::Time{now.sec, 0});
  e.Metadata = std::move(metadata);
  return e;
}

boost::asio::awaitable<core::Status> NginxRuntimeActionsService::QueueAction(std::string nodeID,
                                                                             std::string runtimeID,
                                                                             std::string action,
                                                                             std::string triggeredBy) {
  events::Event job = NewNginxActionJob(nodeID, runtimeID, action, triggeredBy, core::Time::Now());
  if (auto st = co_await events_.Add(job, events::Delivery::PushOnly); !st)
    co_return core::FailWrap("queue nginx action: ", st.error());
  co_return core::Status{};
}

}  // namespace services
