/*
 * Lets a request go on down the chain only when its node and token headers pass the validator, and
 * otherwise answers 401.
 */
#include "middleware/agent_auth.h"

namespace middleware {

http::Handler AgentAuth(const services::AgentValidator& validator) {
  // The validator is captured by reference, so it must outlive the handler.
  return [&validator](http::Context& c) -> boost::asio::awaitable<void> {
    std::string_view node = c.Header("X-Node-ID");
    std::string_view token = c.Header("X-Agent-Token");
    if (node.empty() || token.empty()) {
      c.AbortWithError(401, "missing agent credentials");
      co_return;
    }
    if (!validator.ValidateAgent(node, token)) {
      c.AbortWithError(401, "invalid agent credentials");
      co_return;
    }
    c.values.agentNodeID = std::string(node);
    co_await c.Next();
  };
}

}  // namespace middleware
