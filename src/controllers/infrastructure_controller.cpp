#include "controllers/infrastructure_controller.h"

#include <boost/json.hpp>

#include "controllers/request.h"

namespace controllers {

namespace {

struct RegisterNodeRequest {
  std::string Hostname;
  std::string DisplayName;
  std::string NodeType;
  std::string IPAddress;
  int64_t Port = 0;
};

void bindRegister(json::Binder& b, RegisterNodeRequest& r) {
  b.Str("hostname", r.Hostname, true)
      .Str("display_name", r.DisplayName)
      .Str("node_type", r.NodeType, true)
      .Str("ip_address", r.IPAddress, true)
      .Int("port", r.Port, true, std::pair<int64_t, int64_t>{1, 65535});
}

}  // namespace

boost::asio::awaitable<void> InfrastructureController::Status(http::Context& c) {
  auto ready = co_await nodes_.IsReady();
  if (!ready) co_return ServerError(c, 500, "failed to check infrastructure status", ready.error());
  boost::json::object o;
  o["is_ready"] = *ready;
  c.Json(200, o);
}

boost::asio::awaitable<void> InfrastructureController::Register(http::Context& c) {
  auto req = co_await BindBody(c, bindRegister, kBodyCause);
  if (!req) co_return;
  // Compared exactly: "Single" or an empty type gets the 400.
  if (req->NodeType != "single")
    co_return c.Error(400, "Only single node (standalone) type is supported");

  // An early answer for the usual case. The awaits leave room for another request in between, so
  // this check alone cannot guarantee a single node.
  auto existing = co_await nodes_.GetNodes();
  if (!existing)
    co_return ServerError(c, 500, "failed to check existing nodes: " + existing.error().text, existing.error());
  if (!existing->empty())
    co_return c.Error(409,
                      "A server node has already been registered. Multiple server node "
                      "registrations are not allowed.");

  models::ServerNode node;
  node.Hostname = req->Hostname;
  node.DisplayName = req->DisplayName;
  node.NodeType = req->NodeType;
  node.IPAddress = req->IPAddress;
  node.Port = req->Port;
  // From here on the values are fixed by the route, not taken from the body.
  node.IsLocalhost = true;
  node.BindAddress = "0.0.0.0";
  node.SupportsWeb = node.SupportsDB = node.SupportsMail = node.SupportsDNS = true;
  // Passed without a move because node is serialised into the answer below.
  auto key = co_await nodes_.RegisterNode(node);
  // A concurrent registration passed the check above as well and won.
  if (!key && core::Is(key.error(), services::kErrNodeAlreadyRegistered))
    co_return c.Error(409,
                      "A server node has already been registered. Multiple server node "
                      "registrations are not allowed.");
  if (!key) co_return ServerError(c, 500, key.error().text, key.error());

  boost::json::object o;
  o["api_key"] = *key;
  o["message"] = "Node registered successfully";
  o["node"] = models::ToJson(node);
  c.Json(200, o);
}

boost::asio::awaitable<void> InfrastructureController::List(http::Context& c) {
  auto nodes = co_await nodes_.GetNodes();
  if (!nodes) co_return ServerError(c, 500, nodes.error().text, nodes.error());
  // The bare list, null when there is none.
  BareList(c, *nodes, EmptyList::Null);
}

boost::asio::awaitable<void> InfrastructureController::RegenerateToken(http::Context& c) {
  auto id = UUIDParam(c, "id", "invalid node id");
  if (!id) co_return;
  // Two layers: the outer result fails on an error, the inner optional is empty when no node
  // matched. Hence the double dereference below.
  auto key = co_await nodes_.RegenerateNodeToken(*id);
  if (!key) co_return ServerError(c, 500, key.error().text, key.error());
  // No live node of that id: no key is handed out that is recorded nowhere.
  if (!*key) co_return c.Error(404, "node not found");
  boost::json::object o;
  o["api_key"] = **key;
  c.Json(200, o);
}

boost::asio::awaitable<void> InfrastructureController::RevokeToken(http::Context& c) {
  auto id = UUIDParam(c, "id", "invalid node id");
  if (!id) co_return;
  // Success carries no value here, so there is no separate 404 as in RegenerateToken.
  auto st = co_await nodes_.RevokeNodeToken(*id);
  if (!st) co_return ServerError(c, 500, st.error().text, st.error());
  c.Message(200, "Token revoked successfully");
}

boost::asio::awaitable<void> InfrastructureController::Delete(http::Context& c) {
  auto id = UUIDParam(c, "id", "invalid node id");
  if (!id) co_return;
  auto st = co_await nodes_.DeleteNode(*id);
  if (!st) co_return ServerError(c, 500, st.error().text, st.error());
  c.Message(200, "Node deleted successfully");
}

}  // namespace controllers
