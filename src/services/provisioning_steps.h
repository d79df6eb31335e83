#pragma once
// The steps of several provisioning tasks read in one statement, shared by
// the user accounts' and the certificates' tasks (their step tables have the
// same columns). A row that cannot be read is charged to its own task, so a
// caller reports the failure of the task it concerns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "models/provisioning.h"

namespace services {

// Per task its steps in step order, or the failure of the first of its rows
// that could not be read.
struct TaskSteps {
  std::vector<models::UserProvisioningStep> steps;
  std::optional<core::Error> failure;
};

// Reads a step row (models::ReadUserProvisioningStep, ReadSslProvisioningStep).
using StepReader = core::Result<models::UserProvisioningStep> (*)(const db::Row& row, int first);

// The steps of every listed task from `stepTable`, in one statement; the
// result has one entry per task id, in the given order. The statement's own
// failure is the error.
boost::asio::awaitable<core::Result<std::vector<TaskSteps>>> ReadStepsOfTasks(db::Pool& db,
                                                                            std::string_view stepTable,
                                                                            std::vector<std::string> taskIDs,
                                                                            StepReader read);

}  // namespace services
