/*
 * Connects an HTTP handler to the health service, which it holds by reference and which must
 * therefore outlive it.
 */
#pragma once
#include "http/context.h"
#include "services/health_service.h"

namespace controllers {

class HealthController {
 public:
  explicit HealthController(services::HealthService& health) : health_(health) {}
  // Always 200; callers read "status".
  boost::asio::awaitable<void> Health(http::Context& c);

 private:
  services::HealthService& health_;
};

}  // namespace controllers
