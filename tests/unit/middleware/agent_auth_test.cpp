#include "middleware/agent_auth.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "http/router.h"

namespace {

namespace asio = boost::asio;

class NoBody : public http::BodyReader {
 public:
  asio::awaitable<core::Result<std::string>> ReadAll(size_t) override { co_return std::string(); }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<char>) override { co_return size_t{0}; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
};

class FixedValidator : public services::AgentValidator {
 public:
  bool ValidateAgent(std::string_view node, std::string_view key) const override {
    return node == "node-1" && key == "good-key";
  }
};

struct Outcome {
  unsigned status;
  std::string body;
  std::optional<std::string> nodeID;
};

Outcome call(const http::Router& r, std::vector<std::pair<std::string, std::string>> headers) {
  http::RequestHeader req;
  req.method(http::bhttp::verb::post);
  req.target("/api/agent/metrics/system");
  for (auto& [k, v] : headers) req.set(k, v);
  NoBody body;
  http::Context c(req, "/api/agent/metrics/system", "127.0.0.1", body);
  auto m = r.Find(req.method(), c.Path());
  c.Bind(m.chain, std::move(m.params));
  std::optional<std::string> seen;
  asio::io_context io;
  asio::co_spawn(io, c.Run(), asio::detached);
  io.run();
  return {c.Res().status, c.Res().body, c.values.agentNodeID};
}

}  // namespace

TEST(AgentAuth, AnswersTable) {
  FixedValidator validator;
  http::Router r;
  std::optional<std::string> reached;
  r.Root().Sub("/api/agent", {middleware::AgentAuth(validator)})
      .POST("/metrics/system", [&reached](http::Context& c) -> asio::awaitable<void> {
        reached = c.values.agentNodeID;
        c.Status(200);
        co_return;
      });
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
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
    reached.reset();
    auto out = call(r, c.headers);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
    EXPECT_EQ(reached.has_value(), c.status == 200);
  }
  EXPECT_EQ(reached, "node-1");
}
