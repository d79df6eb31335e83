/*
 * Takes a node agent's traffic report: the body is read up to a limit, parsed and decoded,
 * compared with the authenticated node, and then passed to the traffic service. Every stage prints
 * its outcome before the next one starts, so a rejected report can be followed in the log up to
 * the point where it stopped.
 */
#include "controllers/traffic_controller.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "http/binder.h"

namespace controllers {

namespace {

// The answer's time: whole seconds with the local offset.
std::string receivedNow() {
  core::Time now = core::Time::Now();
  now.nsec = 0;
  return core::FormatRFC3339(now);
}

}  // namespace

boost::asio::awaitable<void> TrafficController::Collect(http::Context& c) {
  std::string nodeID = c.values.agentNodeID.value_or("");
  // Taken before the body is awaited, so the answer gives the time the handler started, not the
  // time processing ended.
  std::string received = receivedNow();
  const std::string client(c.ClientIP());

  auto body = co_await c.Body().ReadAll(http::kDefaultBodyLimit);
  if (!body) {
    if (http::AnswerTooLarge(c, body.error())) co_return;
    logx::Stdoutf("[TRAFFIC] Bind error: {}\n", body.error().text);
    boost::json::object o;
    o["details"] = body.error().text;
    o["error"] = "invalid payload";
    co_return c.Json(400, o);
  }
  logx::Stdoutf("[TRAFFIC] Raw body from {}: {}\n", client, *body);

  // The empty failure is only a starting value. Both branches below replace it, so a parse error
  // and a decode error share the one 400 answer.
  core::Result<models::TrafficPayload> payload = core::Fail("");
  if (auto parsed = http::ParseJsonObject(*body); parsed) {
    payload = models::DecodeTrafficPayload(*parsed);
  } else {
    payload = std::unexpected(parsed.error());
  }
  if (!payload) {
    logx::Stdoutf("[TRAFFIC] Bind error: {}\n", payload.error().text);
    boost::json::object o;
    o["details"] = payload.error().text;
    o["error"] = "invalid payload";
    co_return c.Json(400, o);
  }

  // Counted here because the payload is moved into the service further down, while the count is
  // still needed for the last log line and the answer. Absent metrics count as 0.
  size_t count = payload->Metrics ? payload->Metrics->size() : 0;
  logx::Stdoutf("[TRAFFIC] Parsed: NodeID={} Metrics={}\n", payload->NodeID, count);
  if (payload->Metrics) {
    size_t i = 0;
    for (const auto& m : *payload->Metrics) {
      logx::Stdoutf("[TRAFFIC]  -> [{}] ID={} Title={} Value={:.2f} Status={}\n", i++, m.ID, m.Title, m.Value,
                    m.Status);
    }
  }

  // The report is refused, not corrected, when it names another node: one for "b" sent by node "a"
  // gets a 403 and never reaches the service.
  if (payload->NodeID != nodeID) {
    logx::Stdoutf("[SECURITY] Node mismatch: auth={} payload={} from {}\n", nodeID, payload->NodeID, client);
    co_return c.Error(403, "node mismatch");
  }

  auto st = co_await traffic_.ProcessMetrics(nodeID, std::move(*payload));
  if (!st) {
    logx::Stdoutf("[TRAFFIC] ProcessMetrics error: {}\n", st.error().text);
    boost::json::object o;
    o["details"] = st.error().text;
    o["error"] = "processing failed";
    co_return c.Json(500, o);
  }

  logx::Stdoutf("[TRAFFIC] Success: node={} metrics={}\n", nodeID, count);
  boost::json::object o;
  o["metrics"] = count;
  o["node"] = nodeID;
  o["pipeline"] = "redis+postgres+websocket";
  o["received"] = received;
  o["status"] = "received";
  c.Json(200, o);
}

}  // namespace controllers
