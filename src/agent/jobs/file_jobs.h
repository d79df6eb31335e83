#pragma once
// What the two file jobs share: the site they work in, read and checked
// again under the owner's and the site's locks.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agent/job.h"
#include "agent/jobs/owner_files.h"
#include "agent/jobs/vetted_site.h"

namespace agent::jobs {

// The file jobs have no row: a refusal is logged as the job's one outcome
// line ("<job>: task <id>: failed: <why>") and the job ends without error.
core::Status RefuseFileJob(std::string_view job, const std::string& task, const std::string& why);

// The job's "site_id" in canonical form, or the text it is refused with.
core::Result<std::string> FileJobSiteID(const JobContext& ctx);

struct FileSite {
  VettedSite Vetted;
  AccountIds Owner;
  Locks::Held Held;  // the owner's and the site's locks, kept for the job
};

// The live site of the job with its checked values and its owner's ids.
// nullopt with `refusal` empty: no such live site (the job is dropped);
// nullopt with `refusal` set: a value refused (the job fails with it).
// Errors: PostgreSQL (the job runs again).
boost::asio::awaitable<core::Result<std::optional<FileSite>>> LoadFileSite(JobContext& ctx, const std::string& siteID,
                                                                          std::string& refusal);

// The folder of the site that "target_relative_path" names.
SiteFolder FolderOf(const JobContext& ctx, const FileSite& site, const std::string& rel);

}  // namespace agent::jobs
