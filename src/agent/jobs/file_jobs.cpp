/*
 * Turns a file job's payload into a checked, locked site and the folder its work happens in. A
 * handler first gets the canonical site id, passes it to LoadFileSite, and builds the SiteFolder
 * from the FileSite that comes back. The site row is read twice, since the owner must be known
 * before the owner's lock can be taken. Problems with the request end as refusal text, while
 * database failures travel up as errors.
 */
#include "agent/jobs/file_jobs.h"

#include <fmt/format.h>

#include "agent/jobs/handlers.h"
#include "agent/jobs/site_common.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"

namespace agent::jobs {

namespace asio = boost::asio;

core::Status RefuseFileJob(std::string_view job, const std::string& task, const std::string& why) {
  logx::Printf("{}: task {}: failed: {}", job, task, why);
  return core::Status{};
}

core::Result<std::string> FileJobSiteID(const JobContext& ctx) {
  std::string siteID = PayloadString(ctx.Job, "site_id");
  auto canon = core::CanonicalUUID(siteID);
  if (!canon) return core::Failf("site_id \"{}\" is not a site id", siteID);
  return *canon;
}

asio::awaitable<core::Result<std::optional<FileSite>>> LoadFileSite(JobContext& ctx, const std::string& siteID,
                                                                   std::string& refusal) {
  using Out = std::optional<FileSite>;
  auto first = co_await LoadSite(ctx.Db, siteID);
  if (!first) co_return std::unexpected(first.error());
  if (!*first || (*first)->Deleted) co_return Out{};
  // This first read serves to learn whose lock to take; the values handed out come from the second
  // read.
  auto vetted = CheckSiteRow((*first)->Row);
  if (!vetted) {
    refusal = vetted.error().text;
    co_return Out{};
  }
  // Locks in their order (users, sites), then the row again: it may have
  // moved while none was held.
  std::vector<LockKey> keys{LockKey::User(vetted->Owner), LockKey::Site(siteID)};
  auto held = co_await ctx.Lock.Acquire(std::move(keys));
  auto again = co_await LoadSite(ctx.Db, siteID);
  if (!again) co_return std::unexpected(again.error());
  if (!*again || (*again)->Deleted) co_return Out{};
  auto now = CheckSiteRow((*again)->Row);
  if (!now) {
    refusal = now.error().text;
    co_return Out{};
  }
  // The user lock held is the former owner's, so going on would touch the new owner's files
  // without their lock.
  if (now->Owner != vetted->Owner) co_return core::Fail("the site's owner changed while its locks were taken");
  auto read = [&] { return PanelAccountIds(ctx.Host, now->Owner); };
  auto ids = co_await blocking::Run(read);
  if (!ids) {
    if (!core::Is(ids.error(), kErrRefusedRowValue)) co_return std::unexpected(ids.error());
    refusal = ids.error().text;
    co_return Out{};
  }
  // The locks move out with the result, so the caller must keep the FileSite until its file work
  // is done.
  co_return Out(FileSite{std::move(*now), *ids, std::move(held)});
}

// A docroot of "/home/anna/www" gives the DocrootRel "anna/www", relative to HomeRoot.
SiteFolder FolderOf(const JobContext& ctx, const FileSite& site, const std::string& rel) {
  SiteFolder f;
  f.HomeRoot = ctx.Host.HomeRoot();
  // Checked docroots lie strictly below /home/<owner>.
  f.DocrootRel = site.Vetted.Docroot.substr(std::string_view("/home/").size());
  f.Rel = rel;
  f.Owner = site.Owner;
  return f;
}

}  // namespace agent::jobs
