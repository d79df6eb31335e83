/*
 * Answers with the health service's report as JSON.
 */
#include "controllers/health_controller.h"

namespace controllers {

boost::asio::awaitable<void> HealthController::Health(http::Context& c) {
  auto h = co_await health_.Health();
  c.Json(200, services::ToJson(h));
}

}  // namespace controllers
