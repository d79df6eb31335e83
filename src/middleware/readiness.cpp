#include "middleware/readiness.h"

#include <array>

#include <boost/json.hpp>

#include "http/server_error.h"

namespace middleware {

bool IsOpenPath(std::string_view path) {
  static constexpr std::array<std::string_view, 7> kOpen = {
      "/api/ping",        "/api/health",           "/api/auth/login",
      "/api/auth/refresh", "/api/auth/me",          "/api/infrastructure/status",
      "/api/admin/infrastructure/register"};
  // Exact match: "/api/ping/" is not open.
  for (auto p : kOpen)
    if (path == p) return true;
  return path.starts_with("/api/agent/");
}

namespace {

boost::asio::awaitable<void> gate(services::NodeService& nodes, http::Context& c) {
  auto ready = co_await nodes.IsReady();
  if (!ready) {
    http::ServerError(c, 500, "failed to check infrastructure status", ready.error());
    c.Abort();
    co_return;
  }
  if (!*ready) {
    boost::json::object body;
    body["code"] = "INFRASTRUCTURE_NOT_READY";
    body["error"] = "infrastructure not ready";
    c.Json(403, body);
    c.Abort();
    co_return;
  }
  co_await c.Next();
}

}  // namespace

http::Handler RequireInfrastructure(services::NodeService& nodes) {
  // An open path hands on the rest of the chain without a frame of its own
  // (ping runs through here at full rate); only a gated one needs the check.
  return [&nodes](http::Context& c) -> boost::asio::awaitable<void> {
    if (IsOpenPath(c.Path())) return c.Next();
    return gate(nodes, c);
  };
}

}  // namespace middleware
