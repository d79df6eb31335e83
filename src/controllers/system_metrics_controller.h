#pragma once
// POST /api/agent/metrics/system: the node agent's system snapshot, which
// also counts as the node's heartbeat.

#include "http/context.h"
#include "services/node_service.h"
#include "services/system_metrics_service.h"

namespace controllers {

class SystemMetricsController {
 public:
  SystemMetricsController(services::SystemMetricsService& metrics, services::NodeService& nodes)
      : metrics_(metrics), nodes_(nodes) {}

  boost::asio::awaitable<void> Collect(http::Context& c);

 private:
  services::SystemMetricsService& metrics_;
  services::NodeService& nodes_;
};

}  // namespace controllers
