#include "models/ssl_provisioning.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"
#include "models/user.h"

namespace models {

boost::json::object ToJson(const SslProvisioningTask& t) {
  boost::json::object o;
  o["id"] = t.ID;
  o["site_id"] = t.SiteID;
  if (t.NodeID) o["node_id"] = *t.NodeID;
  o["status"] = t.Status;
  o["progress"] = t.Progress;
  if (t.ErrorMessage) o["error_message"] = *t.ErrorMessage;
  if (t.StartedAt) o["started_at"] = TimeJson(*t.StartedAt);
  if (t.CompletedAt) o["completed_at"] = TimeJson(*t.CompletedAt);
  o["created_at"] = TimeJson(t.CreatedAt);
  o["updated_at"] = TimeJson(t.UpdatedAt);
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
  t.NodeID = r.OptString();
  t.Status = r.String();
  t.Progress = r.Int();
  t.ErrorMessage = r.OptString();
  t.StartedAt = r.OptTime();
  t.CompletedAt = r.OptTime();
  t.CreatedAt = r.Time();
  t.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return t;
}

core::Result<SslProvisioningStep> ReadSslProvisioningStep(const db::Row& row, int first) {
  return ReadProvisioningStep(row, first, "unmarshal payload: ");
}

}  // namespace models
