/*
 * Takes a node's system snapshot: the node comes from the request context, the JSON body is
 * decoded and handed to the metrics service, and only then is the heartbeat updated. A body that
 * cannot be read or decoded, or a failure to process it, therefore leaves the heartbeat as it was.
 */
#include "controllers/system_metrics_controller.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "controllers/request.h"
#include "core/log.h"
#include "http/binder.h"

namespace controllers {

boost::asio::awaitable<void> SystemMetricsController::Collect(http::Context& c) {
  if (!c.values.agentNodeID) co_return c.Error(401, "agent not identified");
  std::string nodeID = *c.values.agentNodeID;

  auto body = co_await http::ReadJsonObject(c);
  if (!body) {
    if (!http::AnswerTooLarge(c, body.error())) c.Error(400, body.error().text);
    co_return;
  }
  auto metrics = models::DecodeSystemMetrics(*body);
  if (!metrics) co_return c.Error(400, metrics.error().text);
  // Stored under the authenticated node whatever the body says.
  metrics->NodeID = nodeID;

  if (auto st = co_await metrics_.ProcessMetrics(nodeID, std::move(*metrics)); !st)
    co_return ServerError(c, 500, st.error().text, st.error());

  // The snapshot has been processed by now, so a failed heartbeat is only logged and the agent
  // still gets its 200.
  if (auto hb = co_await nodes_.UpdateHeartbeat(nodeID); !hb)
    logx::Stdoutf("Warning: failed to update heartbeat for node {}: {}\n", nodeID, hb.error().text);

  boost::json::object o;
  o["status"] = "ok";
  c.Json(200, o);
}

}  // namespace controllers
