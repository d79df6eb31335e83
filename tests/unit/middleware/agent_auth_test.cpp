/*
 * Sends agent requests through a router whose group is guarded by middleware::AgentAuth and checks
 * the status, the body and whether the handler ran. The middleware puts the node and key from the
 * headers to the validator. For an accepted pair it leaves the node in c.values.agentNodeID, from
 * where the handler copies it.
 */
#include "middleware/agent_auth.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "http/router.h"
#include "support/fake_request.h"

namespace {

namespace asio = boost::asio;

class FixedValidator : public services::AgentValidator {
 public:
  bool ValidateAgent(std::string_view node, std::string_view key) const override {
    // Both values must fit, so a table row can get either one wrong on its own.
    return node == "node-1" && key == "good-key";
  }
};

struct Outcome {
  unsigned status;
  std::string body;
  std::optional<std::string> nodeID;
};

Outcome call(const http::Router& r, std::vector<std::pair<std::string, std::string>> headers) {
  auto answer = testsupport::Call(
      r, {.method = http::bhttp::verb::post, .path = "/api/agent/metrics/system", .headers = std::move(headers)});
  return {answer.status, answer.body, answer.values.agentNodeID};
}

}  // namespace

TEST(AgentAuth, AnswersTable) {
  FixedValidator validator;
  http::Router r;
  std::optional<std::string> reached;
  r.Root().Sub("/api/agent", {middleware::AgentAuth(validator)})
      .POST("/metrics/system", [&reached](http::Context& c) -> asio::awaitable<void> {
        // Set nowhere but in the handler, so a value here proves both that the guard let the
        // request pass and that the node ID was already in place.
        reached = c.values.agentNodeID;
        c.Status(200);
        co_return;
      });
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    // An unknown node and a wrong key get the same text, so the answer does not reveal which of
    // the two was wrong. One missing header is treated like two.
    const char* body;
  } cases[] = {
      {{}, 401, R"({"error":"missing agent credentials"})"},
      {{{"X-Node-ID", "node-1"}}, 401, R"({"error":"missing agent credentials"})"},
      {{{"X-Agent-Token", "good-key"}}, 401, R"({"error":"missing agent credentials"})"},
      {{{"X-Node-ID", "node-1"}, {"X-Agent-Token", "bad"}}, 401, R"({"error":"invalid agent credentials"})"},
      {{{"X-Node-ID", "node-2"}, {"X-Agent-Token", "good-key"}}, 401, R"({"error":"invalid agent credentials"})"},
      {{{"X-Node-ID", "node-1"}, {"X-Agent-Token", "good-key"}}, 200, ""},
  };
  for (const auto& c : cases) {
    // Without the reset, a value from an accepted row would make a later refused one look as if it
    // had reached the handler.
    reached.reset();
    auto out = call(r, c.headers);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(reached.has_value(), c.status == 200);
  }
  // Relies on the accepted row being the last one; a refused row after it would leave reached
  // empty.
  EXPECT_EQ(reached, "node-1");
}
