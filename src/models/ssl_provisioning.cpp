/*
 * Reads and writes certificate provisioning tasks and reads their steps, leaving the columns and
 * keys shared with other provisioning tasks to the detail helpers and the step itself to the user
 * provisioning reader.
 */
#include "models/ssl_provisioning.h"

#include <boost/json/array.hpp>

#include "core/json_writer.h"
#include "models/provisioning_task_fields.h"
#include "models/user.h"

namespace models {

template <class W>
void WriteJson(W& w, const SslProvisioningTask& t) {
  w.BeginObject();
  w.Field("id", t.ID);
  w.Field("site_id", t.SiteID);
  detail::AppendTaskFields(w, t);
  if (!t.Steps.empty()) w.Field("steps", t.Steps);
  w.EndObject();
}

core::Result<SslProvisioningTask> ReadSslProvisioningTask(const db::Row& row, int first) {
  db::RecordReader r(row, SslProvisioningTaskColumns::kCount, first);
  SslProvisioningTask t;
  t.ID = r.String();
  t.SiteID = r.String();
  // Has to take exactly the eight columns left after id and site_id, node_id through updated_at,
  // in list order. Steps stays empty until the caller fills it.
  detail::ReadTaskFields(r, t);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

core::Result<SslProvisioningStep> ReadSslProvisioningStep(const db::Row& row, int first) {
  return ReadProvisioningStep(row, first, "unmarshal payload: ");
}

QM_JSON_RECORD(SslProvisioningTask)

}  // namespace models
