#pragma once
// Where a site's and an account's files lie, and the owner and mode of every
// folder: the home and every folder above a log file belong to root (nginx
// opens log files as root, so a folder the user could rename would let them
// point nginx at any file); the folders the user works in are theirs.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/folders.h"
#include "agent/jobs/vetted_site.h"

namespace agent::jobs {

struct AccountIds {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// The folders of one provisioning step ("create_home_directory", ...), as
// paths relative to the home root with their rules; every existing one is
// brought to its rule.
struct FolderPlan {
  std::string Rel;  // below the home root, "alice/public_html"
  std::vector<FolderStep> Steps;
};
std::vector<FolderPlan> AccountFolderPlans(std::string_view stepKey, std::string_view username, AccountIds ids);

// A site's docroot (given as checked, below /home/<owner>): the home and the
// folders on the way made root's when missing, the docroot the owner's.
FolderPlan DocrootPlan(const VettedSite& vetted, AccountIds ids);
// A site's log folder: every folder from the home down must be root's and
// writable by root only; missing ones are made so.
FolderPlan LogDirPlan(const VettedSite& vetted, AccountIds ids);

}  // namespace agent::jobs
