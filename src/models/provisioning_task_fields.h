#pragma once
// What a user provisioning task and a certificate provisioning task share:
// after the id and the owner (a user or a site), the same columns and JSON
// keys in the same order. Used by the two records' readers and JSON forms.

#include "db/record_reader.h"
#include "core/json_writer.h"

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
template <class W, class Task>
void AppendTaskFields(W& w, const Task& t) {
  if (t.NodeID) w.Field("node_id", *t.NodeID);
  w.Field("status", t.Status);
  w.Field("progress", t.Progress);
  if (t.ErrorMessage) w.Field("error_message", *t.ErrorMessage);
  if (t.StartedAt) w.Field("started_at", *t.StartedAt);
  if (t.CompletedAt) w.Field("completed_at", *t.CompletedAt);
  w.Field("created_at", t.CreatedAt);
  w.Field("updated_at", t.UpdatedAt);
}

}  // namespace models::detail
