#pragma once
// POST /api/agent/metrics/traffic: the node agent's traffic figures.

#include "http/context.h"
#include "services/traffic_service.h"

namespace controllers {

class TrafficController {
 public:
  explicit TrafficController(services::TrafficService& traffic) : traffic_(traffic) {}

  // Prints the raw body and the parsed figures ("[TRAFFIC]" lines), checks
  // that the report is about the authenticated node and queues its event.
  boost::asio::awaitable<void> Collect(http::Context& c);

 private:
  services::TrafficService& traffic_;
};

}  // namespace controllers
