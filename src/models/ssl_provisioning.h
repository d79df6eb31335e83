#pragma once
// The provisioning task of a certificate request and its ordered steps. The
// server creates them pending; the node agent moves them on by updating the
// same rows, and the panel reads them back to show progress.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"
#include "db/rows.h"
#include "models/provisioning.h"

namespace models {

// The step table has the columns of the user provisioning steps, and a step
// is written the same way in JSON.
using SslProvisioningStep = UserProvisioningStep;
using SslProvisioningStepColumns = UserProvisioningStepColumns;

struct SslProvisioningTask {
  std::string ID;
  std::string SiteID;
  std::optional<std::string> NodeID;        // left out when absent
  std::string Status;
  int64_t Progress = 0;
  std::optional<std::string> ErrorMessage;  // left out when absent
  std::optional<core::Time> StartedAt;      // left out when absent
  std::optional<core::Time> CompletedAt;    // left out when absent
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::vector<SslProvisioningStep> Steps;   // left out when empty
};

template <class W>
void WriteJson(W& w, const SslProvisioningTask& t);
boost::json::object ToJson(const SslProvisioningTask& t);

struct SslProvisioningTaskColumns {
  static constexpr std::string_view kList =
      "id::text, site_id::text, node_id::text, status, progress, error_message, started_at, completed_at, "
      "created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
// The task without its steps.
core::Result<SslProvisioningTask> ReadSslProvisioningTask(const db::Row& row, int first = 0);
// A NULL payload reads as no payload; a payload that is not a JSON object
// fails the read with "unmarshal payload: ...".
core::Result<SslProvisioningStep> ReadSslProvisioningStep(const db::Row& row, int first = 0);

}  // namespace models
