#include "controllers/nginx_runtime_metrics_controller.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "controllers/request.h"
#include "core/log.h"
#include "http/binder.h"

namespace controllers {

boost::asio::awaitable<void> NginxRuntimeMetricsController::Collect(http::Context& c) {
  if (!c.values.agentNodeID) co_return c.Error(401, "agent not identified");
  std::string nodeID = *c.values.agentNodeID;

  auto body = co_await http::ReadJsonObject(c);
  if (!body) {
    if (!http::AnswerTooLarge(c, body.error())) c.Error(400, body.error().text);
    co_return;
  }
  auto payload = models::ParseNginxRuntimeMetricsPayload(*body);
  if (!payload) co_return c.Error(400, payload.error().text);
  // Whatever node the body names, the snapshot is the authenticated node's.
  payload->NodeID = nodeID;

  auto st = co_await metrics_.ProcessMetrics(nodeID, std::move(*payload));
  if (!st) co_return ServerError(c, 500, st.error().text, st.error());

  if (auto hb = co_await nodes_.UpdateHeartbeat(nodeID); !hb)
    logx::Stdoutf("Warning: failed to update heartbeat for node {}: {}\n", nodeID, hb.error().text);
  boost::json::object ok;
  ok["status"] = "ok";
  c.Json(200, ok);
}

}  // namespace controllers
