#include "models/provisioning.h"

#include "core/json.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"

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
  if (t.NodeID) o["node_id"] = *t.NodeID;
  o["status"] = t.Status;
  o["progress"] = t.Progress;
  if (t.ErrorMessage) o["error_message"] = *t.ErrorMessage;
  if (t.StartedAt) o["started_at"] = TimeJson(*t.StartedAt);
  if (t.CompletedAt) o["completed_at"] = TimeJson(*t.CompletedAt);
  o["created_at"] = TimeJson(t.CreatedAt);
  o["updated_at"] = TimeJson(t.UpdatedAt);
  boost::json::array steps;
  steps.reserve(t.Steps.size());
  for (const auto& s : t.Steps) steps.push_back(ToJson(s));
  o["steps"] = std::move(steps);
  return o;
}

}  // namespace models
