#pragma once
// Reload, restart, validation and backup of the nginx runtime: each is one
// agent job addressed to the runtime's node. Nothing is recorded here; the
// agent writes the outcome into the registry's tables.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event.h"
#include "events/job_outbox.h"

namespace services {

inline constexpr std::string_view kNginxRuntimeActionType = "nginx.runtime.action";

class NginxRuntimeActionsService {
 public:
  explicit NginxRuntimeActionsService(events::JobOutbox& events) : events_(events) {}

  // Stores the job for its list (pushed only, no channel message). A job
  // that cannot be stored fails the action: "queue nginx action: <cause>".
  boost::asio::awaitable<core::Status> QueueAction(std::string nodeID, std::string runtimeID, std::string action,
                                                   std::string triggeredBy);

 private:
  events::JobOutbox& events_;
};

// The job of one action: id "nginx_" and the clock in nanoseconds, the
// current time in UTC, queued_at in whole seconds.
events::Event NewNginxActionJob(const std::string& nodeID, const std::string& runtimeID, const std::string& action,
                                const std::string& triggeredBy, core::Time now);

}  // namespace services
