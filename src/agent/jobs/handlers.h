#pragma once
// The job handlers of src/agent/jobs/, one file each, and the small pieces
// they share.

#include <memory>
#include <string>
#include <string_view>

#include "agent/job.h"

namespace agent::jobs {

std::unique_ptr<JobHandler> NewUserProvisioningHandler();
std::unique_ptr<JobHandler> NewUserDeprovisioningHandler();
std::unique_ptr<JobHandler> NewSiteConfigHandler();
std::unique_ptr<JobHandler> NewSiteDeletionHandler();
std::unique_ptr<JobHandler> NewNginxRuntimeActionHandler();

// A string value of the job's payload, "" when absent or not a string.
std::string PayloadString(const events::Event& e, std::string_view key);
bool PayloadBool(const events::Event& e, std::string_view key);

// What a failed program said, for an error column: what ran and how it
// ended, then its (scrubbed, bounded) output.
std::string DescribeRun(const RunResult& r, std::string_view what);

// The text written into an error column: at most 4 KiB, cut at a character.
std::string RowText(std::string_view text);

}  // namespace agent::jobs
