#pragma once
// The health report: whether the database answers and whether the node
// agent's program is installed. Its database check uses a pool of its own.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/json/object.hpp>

#include "config/config.h"
#include "core/error.h"
#include "db/postgres.h"
#include "util/command_runner.h"

namespace services {

struct DatabaseStatus {
  std::string Type;
  std::string Status;   // "connected", "error" or "not_configured"
  std::string Version;  // omitted when empty
  std::string Error;    // omitted when empty
};

struct HealthResponse {
  std::string Status;  // "healthy", "degraded" or "unhealthy"
  DatabaseStatus Database;
  util::CommandResult Agent;
};

// The overall word from the two checks: "healthy" when the database is
// connected and the agent installed, "unhealthy" only when the database
// failed and the agent is missing too, "degraded" otherwise (a database that
// is not configured never makes the report "unhealthy").
std::string OverallStatus(const DatabaseStatus& db, bool agentAvailable);

boost::json::object ToJson(const DatabaseStatus& d);
boost::json::object ToJson(const HealthResponse& h);

class HealthService {
 public:
  static core::Result<std::unique_ptr<HealthService>> NewHealthService(const config::Config& cfg);
  boost::asio::awaitable<HealthResponse> Health();

 private:
  using AgentWaiter =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, util::CommandResult)>;

  HealthService(std::shared_ptr<db::Postgres> db, std::string dbType)
      : db_(std::move(db)), dbType_(std::move(dbType)) {}
  boost::asio::awaitable<DatabaseStatus> checkDatabase(std::chrono::steady_clock::time_point deadline);
  // The agent check, shared by every request: at most one program run at a
  // time, and its result reused for a while, so that a flood of health
  // requests starts no process per request.
  boost::asio::awaitable<util::CommandResult> agentCheck();
  boost::asio::awaitable<void> runAgentCheck();

  std::shared_ptr<db::Postgres> db_;  // null unless the type is PostgreSQL
  std::string dbType_;

  std::mutex agentMu_;
  std::optional<util::CommandResult> agentResult_;
  std::chrono::steady_clock::time_point agentCheckedAt_{};
  bool agentRunning_ = false;
  std::vector<std::shared_ptr<AgentWaiter>> agentWaiters_;  // for the run in flight
};

}  // namespace services
