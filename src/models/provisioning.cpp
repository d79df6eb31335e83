/*
 * Maps provisioning tasks and their steps from database rows to records and from records to JSON.
 * Readers take columns strictly by position, so their calls must follow the order of the matching
 * kList, and r.Done() is checked once at the end before a record is handed out. A task is read
 * without its steps, which the caller has to add before writing it.
 */
#include "models/provisioning.h"

#include "core/json.h"

#include <boost/json/array.hpp>

#include "core/json_writer.h"
#include "models/provisioning_task_fields.h"
#include "models/user.h"

namespace models {

// Progress and step_order are written even when 0; only an empty payload and absent optionals drop
// their keys.
template <class W>
void WriteJson(W& w, const UserProvisioningStep& s) {
  w.BeginObject();
  w.Field("id", s.ID);
  w.Field("task_id", s.TaskID);
  w.Field("step_key", s.StepKey);
  w.Field("step_name", s.StepName);
  w.Field("status", s.Status);
  w.Field("step_order", s.StepOrder);
  w.Field("progress", s.Progress);
  if (!s.Payload.empty()) w.Field("payload", json::SortedMap{s.Payload});
  if (s.OutputLog) w.Field("output_log", *s.OutputLog);
  if (s.ErrorMessage) w.Field("error_message", *s.ErrorMessage);
  if (s.StartedAt) w.Field("started_at", *s.StartedAt);
  if (s.CompletedAt) w.Field("completed_at", *s.CompletedAt);
  w.Field("created_at", s.CreatedAt);
  w.Field("updated_at", s.UpdatedAt);
  w.EndObject();
}

// The shared helper writes node_id through updated_at, so its place between user_id and steps sets
// the key order. `steps` is written even when the vector is empty.
template <class W>
void WriteJson(W& w, const UserProvisioningTask& t) {
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("user_id", t.UserID);
  detail::AppendTaskFields(w, t);
  w.Field("steps", t.Steps);
  w.EndObject();
}

// Two columns are read here and eight by ReadTaskFields, which together make the ten of kList; a
// column added to one side must be added to the other.
core::Result<UserProvisioningTask> ReadUserProvisioningTask(const db::Row& row, int first) {
  db::RecordReader r(row, UserProvisioningTaskColumns::kCount, first);
  UserProvisioningTask t;
  t.ID = r.String();
  t.UserID = r.String();
  detail::ReadTaskFields(r, t);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

// Takes 14 columns starting at `first`. The caller's `payloadError` lets tables of the same shape
// report a bad payload in their own words.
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

// Checks a count of one column, not the whole row, so the id is readable whatever state the step
// columns are in. With the id at column 0, the step itself starts at `first` = 1.
core::Result<std::string> ReadStepTaskID(const db::Row& row) {
  db::RecordReader r(row, StepTaskColumns::kCount);
  std::string id = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return id;
}

core::Result<UserProvisioningStep> ReadUserProvisioningStep(const db::Row& row, int first) {
  return ReadProvisioningStep(row, first, "read payload: ");
}

// The header only declares the WriteJson templates, so instantiations for other source files must
// be made here, below the bodies.
QM_JSON_RECORD(UserProvisioningStep)
QM_JSON_RECORD(UserProvisioningTask)

}  // namespace models
