#pragma once
// The SQL of the certificate provisioning tasks and their steps. Tasks and
// steps are only created and read here; the node agent updates the rows.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "models/ssl_provisioning.h"

namespace repository {

// The steps of several tasks read in one statement: per task its steps in
// step order, or the failure of the first of its rows that could not be read.
struct TaskSteps {
  std::vector<models::SslProvisioningStep> steps;
  std::optional<core::Error> failure;
};

class SslProvisioningRepository {
 public:
  explicit SslProvisioningRepository(db::Pool& db) : db_(db) {}

  // Database errors come back as they are.
  boost::asio::awaitable<core::Status> CreateTask(models::SslProvisioningTask task);
  boost::asio::awaitable<core::Status> CreateStep(models::SslProvisioningStep step);
  // The site's newest task without its steps; nullopt when it has none.
  boost::asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> GetTaskBySiteID(
      std::string siteID);
  // The site's tasks without their steps, newest first.
  boost::asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>> GetTasksBySiteID(
      std::string siteID, int64_t limit, int64_t offset);
  // The task with its steps; nullopt when there is no task with this id.
  boost::asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> GetTaskWithSteps(
      std::string taskID);
  // The task's steps, step_order ascending.
  boost::asio::awaitable<core::Result<std::vector<models::SslProvisioningStep>>> GetStepsByTaskID(
      std::string taskID);
  // The steps of every listed task, in one statement; the result has one
  // entry per task id, in the given order. The statement's own failure is
  // the error.
  boost::asio::awaitable<core::Result<std::vector<TaskSteps>>> GetStepsByTaskIDs(
      std::vector<std::string> taskIDs);

 private:
  db::Pool& db_;
};

}  // namespace repository
