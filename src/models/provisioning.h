#pragma once
// The provisioning task of a new user account and its steps. The server
// creates them pending; the node agent moves them on and administrators
// read them back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"

namespace models {

struct UserProvisioningStep {
  std::string ID;
  std::string TaskID;
  std::string StepKey;
  std::string StepName;
  std::string Status;
  int64_t StepOrder = 0;
  int64_t Progress = 0;
  boost::json::object Payload;              // left out when empty
  std::optional<std::string> OutputLog;     // left out when absent
  std::optional<std::string> ErrorMessage;  // left out when absent
  std::optional<core::Time> StartedAt;      // left out when absent
  std::optional<core::Time> CompletedAt;    // left out when absent
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct UserProvisioningTask {
  std::string ID;
  std::string UserID;
  std::optional<std::string> NodeID;        // left out when absent
  std::string Status;
  int64_t Progress = 0;
  std::optional<std::string> ErrorMessage;  // left out when absent
  std::optional<core::Time> StartedAt;      // left out when absent
  std::optional<core::Time> CompletedAt;    // left out when absent
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::vector<UserProvisioningStep> Steps;  // [] when there are none
};

template <class W>
void WriteJson(W& w, const UserProvisioningStep& s);
boost::json::object ToJson(const UserProvisioningStep& s);
template <class W>
void WriteJson(W& w, const UserProvisioningTask& t);
boost::json::object ToJson(const UserProvisioningTask& t);

struct UserProvisioningTaskColumns {
  static constexpr std::string_view kList =
      "id::text, user_id::text, node_id::text, status, progress, error_message, started_at, completed_at, "
      "created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
// The task without its steps.
core::Result<UserProvisioningTask> ReadUserProvisioningTask(const db::Row& row, int first = 0);

struct UserProvisioningStepColumns {
  static constexpr std::string_view kList =
      "id::text, task_id::text, step_key, step_name, status, step_order, progress, payload, output_log, "
      "error_message, started_at, completed_at, created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<UserProvisioningStep> ReadUserProvisioningStep(const db::Row& row, int first = 0);
// The task id put ahead of a step row, read apart from the step so that a
// step that cannot be read is still charged to its own task.
struct StepTaskColumns {
  static constexpr std::string_view kList = "task_id::text";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<std::string> ReadStepTaskID(const db::Row& row);
// The step reader behind it and behind the certificate tasks' steps (the same
// table shape); `payloadError` prefixes a payload that is not a JSON object.
core::Result<UserProvisioningStep> ReadProvisioningStep(const db::Row& row, int first, std::string_view payloadError);

}  // namespace models
