#pragma once
// The file side of a site's log tail and vhost view, apart from the site
// lookups, so that it can be tested on a temporary tree. Both run on the
// blocking pool; file problems become read_error of the answer.

#include <cstdint>
#include <string>

#include "services/site_service.h"

namespace services {

// Fills exists, read_error and entries of resp (whose log_type and log_path
// are set) from the file in logDir; false when the log path escapes the
// log directory.
bool ReadSiteLogFile(SiteLogResponse& resp, const std::string& logDir, int64_t limit);
// Fills content or read_error from cfg.ConfigPath.
void ReadVhostConfigFile(SiteNginxVhostConfig& cfg);

}  // namespace services
