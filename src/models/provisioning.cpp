#include "models/provisioning.h"

#include "core/json.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"
#include "models/provisioning_task_fields.h"
#include "models/user.h"

namespace models {

boost::json::object ToJson(const UserProvisioningStep& s) {
  boost::json::object o;
  o["id"] = s.ID;
  o["task_id"] = s.TaskID;
  o["step_key"] = s.StepKey;
  o["step_name"] = s.StepName;
  o["status"] = s.Status;
  o["step_order"] = s.StepOrder;
  o["progress"] = s.Progress;
  if (!s.Payload.empty()) o["payload"] = json::SortedKeys(s.Payload);
  if (s.OutputLog) o["output_log"] = *s.OutputLog;
  if (s.ErrorMessage) o["error_message"] = *s.ErrorMessage;
  if (s.StartedAt) o["started_at"] = TimeJson(*s.StartedAt);
  if (s.CompletedAt) o["completed_at"] = TimeJson(*s.CompletedAt);
  o["created_at"] = TimeJson(s.CreatedAt);
  o["updated_at"] = TimeJson(s.UpdatedAt);
  return o;
}

boost::json::object ToJson(const UserProvisioningTask& t) {
  boost::json::object o;
  o["id"] = t.ID;
  o["user_id"] = t.UserID;
  detail::AppendTaskFields(o, t);
  boost::json::array steps;
  steps.reserve(t.Steps.size());
  for (const auto& s : t.Steps) steps.push_back(ToJson(s));
  o["steps"] = std::move(steps);
  return o;
}

core::Result<UserProvisioningTask> ReadUserProvisioningTask(const db::Row& row, int first) {
  db::RecordReader r(row, UserProvisioningTaskColumns::kCount, first);
  UserProvisioningTask t;
  t.ID = r.String();
  t.UserID = r.String();
  detail::ReadTaskFields(r, t);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

core::Result<UserProvisioningStep> ReadProvisioningStep(const db::Row& row, int first,
                                                        std::string_view payloadError) {
  db::RecordReader r(row, UserProvisioningStepColumns::kCount, first);
  UserProvisioningStep s;
  s.ID = r.String();
  s.TaskID = r.String();
  s.StepKey = r.String();
  s.StepName = r.String();
  s.Status = r.String();
  s.StepOrder = r.Int();
  s.Progress = r.Int();
  // A NULL payload reads as the empty object, which the JSON form leaves out.
  s.Payload = r.Column(JSONMapColumn, payloadError).value_or(boost::json::object{});
  // A new account's initial password rides in its steps for the agent; it
  // stays in the row and never reaches an answer.
  s.Payload.erase("password");
  s.OutputLog = r.OptString();
  s.ErrorMessage = r.OptString();
  s.StartedAt = r.OptTime();
  s.CompletedAt = r.OptTime();
  s.CreatedAt = r.Time();
  s.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return s;
}

core::Result<std::string> ReadStepTaskID(const db::Row& row) {
  db::RecordReader r(row, StepTaskColumns::kCount);
  std::string id = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return id;
}

core::Result<UserProvisioningStep> ReadUserProvisioningStep(const db::Row& row, int first) {
  return ReadProvisioningStep(row, first, "read payload: ");
}

}  // namespace models
