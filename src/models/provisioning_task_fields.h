#pragma once
// What a user provisioning task and a certificate provisioning task share:
// after the id and the owner (a user or a site), the same columns and JSON
// keys in the same order. Used by the two records' readers and JSON forms.

#include <boost/json/object.hpp>

#include "db/record_reader.h"
#include "models/json_helpers.h"

namespace models::detail {

// node_id through updated_at, in column order.
template <class Task>
void ReadTaskFields(db::RecordReader& r, Task& t) {
  t.NodeID = r.OptString();
  t.Status = r.String();
  t.Progress = r.Int();
  t.ErrorMessage = r.OptString();
  t.StartedAt = r.OptTime();
  t.CompletedAt = r.OptTime();
  t.CreatedAt = r.Time();
  t.UpdatedAt = r.Time();
}

// "node_id" through "updated_at", absent optional values left out.
template <class Task>
void AppendTaskFields(boost::json::object& o, const Task& t) {
  if (t.NodeID) o["node_id"] = *t.NodeID;
  o["status"] = t.Status;
  o["progress"] = t.Progress;
  if (t.ErrorMessage) o["error_message"] = *t.ErrorMessage;
  if (t.StartedAt) o["started_at"] = TimeJson(*t.StartedAt);
  if (t.CompletedAt) o["completed_at"] = TimeJson(*t.CompletedAt);
  o["created_at"] = TimeJson(t.CreatedAt);
  o["updated_at"] = TimeJson(t.UpdatedAt);
}

}  // namespace models::detail
