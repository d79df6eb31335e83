#pragma once
// The programs a site backup runs, as argument lists (pure, so that the
// tests read them as written).

#include <string>
#include <vector>

#include "agent/jobs/site_layout.h"
#include "agent/paths.h"
#include "agent/runner.h"

namespace agent::jobs {

// tar of the site's trees (paths relative to the node's "/"), run as the
// owner, its stream into `out` (a root-owned file the runner creates).
Command BackupTreesCommand(const Tools& t, const std::string& nodeRoot, const std::vector<std::string>& trees,
                           AccountIds owner, const std::string& out);
// The manifest, the dumps and the vhost appended from the staging folder (root's).
Command BackupAppendCommand(const Tools& t, const std::string& archive, const std::string& staging, bool vhost);
// zstd of the plain archive into `packed`.
Command BackupCompressCommand(const Tools& t, const std::string& plain, const std::string& packed);

}  // namespace agent::jobs
