#pragma once
// The health report: whether the database answers and whether the node
// agent's program is installed. Its database check uses a pool of its own.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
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

boost::json::object ToJson(const DatabaseStatus& d);
boost::json::object ToJson(const HealthResponse& h);

class HealthService {
 public:
  static core::Result<std::unique_ptr<HealthService>> NewHealthService(const config::Config& cfg);
  boost::asio::awaitable<HealthResponse> Health();

 private:
  HealthService(std::shared_ptr<db::Postgres> db, std::string dbType)
      : db_(std::move(db)), dbType_(std::move(dbType)) {}
  boost::asio::awaitable<DatabaseStatus> checkDatabase(std::chrono::steady_clock::time_point deadline);

  std::shared_ptr<db::Postgres> db_;  // null unless the type is PostgreSQL
  std::string dbType_;
};

}  // namespace services
