/*
 * Handles one traffic report from start to end: read the bounded body, log it, parse and decode
 * it, compare its node with the authenticated one, then pass it to the traffic service. Each stage
 * logs its outcome and ends the request on failure, so a later stage can rely on the earlier ones.
 * Text that came from the agent is escaped before it is put in a log line.
 */
#include "controllers/traffic_controller.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "http/binder.h"

namespace controllers {

namespace {

void trafficLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  logx::Stdout(line);
}

// The answer's time: whole seconds with the local offset.
std::string receivedNow() {
  core::Time now = core::Time::Now();
  now.nsec = 0;
  return core::FormatRFC3339(now);
}

}  // namespace

boost::asio::awaitable<void> TrafficController::Collect(http::Context& c) {
  std::string nodeID = c.values.agentNodeID.value_or("");
  // Taken before the body is read, so the answer carries the time at which handling began, not
  // when processing ended.
  std::string received = receivedNow();
  const std::string client = logx::Escaped(c.ClientIP());

  auto body = co_await c.Body().ReadAll(http::kDefaultBodyLimit);
  if (!body) {
    if (http::AnswerTooLarge(c, body.error())) co_return;
    trafficLine(fmt::format("[TRAFFIC] Bind error: {}", body.error().text));
    boost::json::object o;
    o["details"] = body.error().text;
    o["error"] = "invalid payload";
    co_return c.Json(400, o);
  }
  trafficLine(fmt::format("[TRAFFIC] Raw body from {}: {}", client, logx::Escaped(*body)));

  // Only a starting value: both branches below replace it, so parse errors and decode errors leave
  // through the same 400 answer.
  core::Result<models::TrafficPayload> payload = core::Fail("");
  if (auto parsed = http::ParseJsonObject(*body); parsed) {
    payload = models::DecodeTrafficPayload(*parsed);
  } else {
    payload = std::unexpected(parsed.error());
  }
  if (!payload) {
    trafficLine(fmt::format("[TRAFFIC] Bind error: {}", logx::Escaped(payload.error().text)));
    boost::json::object o;
    o["details"] = payload.error().text;
    o["error"] = "invalid payload";
    co_return c.Json(400, o);
  }

  // Counted now because the payload is moved into ProcessMetrics, while the success line and the
  // answer still need the number. A report without a list counts as 0.
  size_t count = payload->Metrics ? payload->Metrics->size() : 0;
  trafficLine(fmt::format("[TRAFFIC] Parsed: NodeID={} Metrics={}", logx::Escaped(payload->NodeID), count));
  if (payload->Metrics) {
    size_t i = 0;
    for (const auto& m : *payload->Metrics) {
      trafficLine(fmt::format("[TRAFFIC]  -> [{}] ID={} Title={} Value={:.2f} Status={}", i++,
                              logx::Escaped(m.ID), logx::Escaped(m.Title), m.Value, logx::Escaped(m.Status)));
    }
  }

  // Compared after the figures are logged but before processing, so a mismatched report shows in
  // the log and never reaches the service.
  if (payload->NodeID != nodeID) {
    trafficLine(fmt::format("[SECURITY] Node mismatch: auth={} payload={} from {}", logx::Escaped(nodeID),
                            logx::Escaped(payload->NodeID), client));
    co_return c.Error(403, "node mismatch");
  }

  auto st = co_await traffic_.ProcessMetrics(nodeID, std::move(*payload));
  if (!st) {
    trafficLine(fmt::format("[TRAFFIC] ProcessMetrics error: {}", st.error().text));
    boost::json::object o;
    o["details"] = st.error().text;
    o["error"] = "processing failed";
    co_return c.Json(500, o);
  }

  trafficLine(fmt::format("[TRAFFIC] Success: node={} metrics={}", logx::Escaped(nodeID), count));
  boost::json::object o;
  o["metrics"] = count;
  o["node"] = nodeID;
  o["pipeline"] = "redis+postgres+websocket";
  o["received"] = received;
  o["status"] = "received";
  c.Json(200, o);
}

}  // namespace controllers
