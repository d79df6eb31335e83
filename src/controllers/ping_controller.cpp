/*
 * Answers with a fixed JSON text, so no service is needed.
 */
#include "controllers/ping_controller.h"

namespace controllers {

boost::asio::awaitable<void> PingController::Ping(http::Context& c) {
  c.Text(200, "application/json; charset=utf-8", R"({"message":"pong","status":"ok"})");
  co_return;
}

}  // namespace controllers
