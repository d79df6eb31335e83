/*
 * Reads the provisioning task of a certificate and its steps from separate rows, and writes a task
 * with its steps as one JSON object. The task reader leaves Steps empty, so the caller has to add
 * them before ToJson for the steps key to appear.
 */
#include "models/ssl_provisioning.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"
#include "models/provisioning_task_fields.h"
#include "models/user.h"

namespace models {

boost::json::object ToJson(const SslProvisioningTask& t) {
  boost::json::object o;
  o["id"] = t.ID;
  o["site_id"] = t.SiteID;
  detail::AppendTaskFields(o, t);
  if (!t.Steps.empty()) {
    boost::json::array steps;
    steps.reserve(t.Steps.size());
    for (const auto& s : t.Steps) steps.push_back(ToJson(s));
    o["steps"] = std::move(steps);
  }
  return o;
}

core::Result<SslProvisioningTask> ReadSslProvisioningTask(const db::Row& row, int first) {
  db::RecordReader r(row, SslProvisioningTaskColumns::kCount, first);
  SslProvisioningTask t;
  t.ID = r.String();
  t.SiteID = r.String();
  // Has to use up the eight columns left after the two ids, node_id to updated_at, before Done.
  detail::ReadTaskFields(r, t);
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

core::Result<SslProvisioningStep> ReadSslProvisioningStep(const db::Row& row, int first) {
  return ReadProvisioningStep(row, first, "unmarshal payload: ");
}

}  // namespace models
