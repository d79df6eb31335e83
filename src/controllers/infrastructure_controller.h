/*
 * Declares the handlers of the server node routes, coroutines that write their answer into the
 * given context and share one node service.
 */
#pragma once
#include "http/context.h"
#include "services/node_service.h"

namespace controllers {

class InfrastructureController {
 public:
  explicit InfrastructureController(services::NodeService& nodes) : nodes_(nodes) {}

  boost::asio::awaitable<void> Status(http::Context& c);
  boost::asio::awaitable<void> Register(http::Context& c);
  boost::asio::awaitable<void> List(http::Context& c);
  boost::asio::awaitable<void> RegenerateToken(http::Context& c);
  boost::asio::awaitable<void> RevokeToken(http::Context& c);
  boost::asio::awaitable<void> Delete(http::Context& c);

 private:
  // Not owned; it must outlive the controller and its suspended handlers.
  services::NodeService& nodes_;
};

}  // namespace controllers
