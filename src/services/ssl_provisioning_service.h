#pragma once
// Provisioning tasks of certificate requests: each request opens one task
// of the site with its ordered steps, all "pending"; the node agent moves
// them on, and the panel reads them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "models/ssl_provisioning.h"

namespace services {

class SslProvisioningService {
 public:
  explicit SslProvisioningService(db::Pool& db) : db_(db) {}

  // A new pending task of the site (no node, progress 0), written in the
  // caller's transaction. Failure: "create provisioning task: <cause>".
  boost::asio::awaitable<core::Result<models::SslProvisioningTask>> CreateProvisioningTask(db::Tx& tx,
                                                                                           std::string siteID);
  // A new pending step of the task, in the caller's transaction.
  // Failure: "create provisioning step: <cause>".
  boost::asio::awaitable<core::Result<models::SslProvisioningStep>> CreateProvisioningStep(
      db::Tx& tx, std::string taskID, std::string stepKey, std::string stepName, int64_t order, boost::json::object payload);

  // The site's newest task with its steps; nullopt when it has none.
  boost::asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> GetProvisioningTaskForSite(
      std::string siteID);
  // The site's tasks, newest first, each with its steps.
  boost::asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>> GetProvisioningTasksForSite(
      std::string siteID, int64_t limit, int64_t offset);
  // The task with its steps; nullopt when there is none with this id.
  boost::asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> GetProvisioningTask(
      std::string taskID);

 private:
  db::Pool& db_;
};

}  // namespace services
