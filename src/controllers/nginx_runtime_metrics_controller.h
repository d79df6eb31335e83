/*
 * Declares the handler that receives an agent's snapshot and then touches the node's heartbeat,
 * one service for each step.
 */
#pragma once
// The agent route of the live nginx snapshot.

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/nginx_runtime_metrics_service.h"
#include "services/node_service.h"

namespace controllers {

class NginxRuntimeMetricsController {
 public:
  NginxRuntimeMetricsController(services::NginxRuntimeMetricsService& metrics, services::NodeService& nodes)
      : metrics_(metrics), nodes_(nodes) {}

  boost::asio::awaitable<void> Collect(http::Context& c);

 private:
  // Both services are borrowed and must outlive the controller.
  services::NginxRuntimeMetricsService& metrics_;
  services::NodeService& nodes_;
};

}  // namespace controllers
