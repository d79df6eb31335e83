// "site.deletion.requested": the site's vhost and pool removed, nginx
// reloaded, the site's folders moved aside when no live site shares them,
// the row's config_status written.

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/site_common.h"
#include "agent/jobs/rows.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/pool.h"
#include "services/path_clean.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDeletionFromStatuses = "{deleting,failed}";

bool overlaps(const std::string& a, const std::string& b) {
  return a == b || services::IsBelow(a, b) || services::IsBelow(b, a);
}

// The folder that holds the site's tree: "/home/<owner>/sites/<domain>" when
// both docroot and log_dir lie in it (the default layout), else nothing is
// moved as one and each goes on its own.
std::vector<std::string> foldersToMove(const VettedSite& vetted) {
  std::string tree = HomeOf(vetted.Owner) + "/sites/" + vetted.Domain;
  if (services::IsBelow(tree, vetted.Docroot) && services::IsBelow(tree, vetted.LogDir)) return {tree};
  return {vetted.Docroot, vetted.LogDir};
}

class SiteDeletionHandler : public JobHandler {
 public:
  std::string Type() const override { return "site.deletion.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    std::string siteID = PayloadString(ctx.Job, "site_id");
    if (siteID.empty() && ctx.Job.SiteID) siteID = *ctx.Job.SiteID;
    auto canon = core::CanonicalUUID(siteID);
    if (!canon) {
      logx::Printf("site.deletion: job {} names no site id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    siteID = *canon;
    std::vector<LockKey> keys{LockKey::Site(siteID), LockKey::Nginx()};
    auto held = co_await ctx.Lock.Acquire(keys);
    auto loaded = co_await LoadSite(ctx.Db, siteID);
    if (!loaded) co_return std::unexpected(loaded.error());
    // A live row was not deleted (a stale job); a row already "deleted" is done.
    if (!*loaded || !(*loaded)->Deleted || (*loaded)->Row.ConfigStatus == "deleted") co_return core::Status{};
    LoadedSite site = std::move(**loaded);

    // The vhost and pool go whatever the row says: they are found by the
    // site's id, which the agent itself wrote into them.
    auto removeFiles = [&]() -> core::Status {
      for (const auto& f : SiteVhostFiles(ctx.Host, siteID))
        if (auto st = RemoveFile(f); !st) return st;
      for (const auto& f : SitePoolFiles(ctx.Host, siteID))
        if (auto st = RemoveFile(f); !st) return st;
      return {};
    };
    std::string failure;
    if (auto st = co_await blocking::Run(removeFiles); !st) failure = st.error().text;
    if (failure.empty()) failure = co_await TestAndReload(ctx);

    auto md = co_await ctx.Db.Exec("DELETE FROM nginx_managed_sites WHERE site_id = $1::uuid", siteID);
    if (!md) co_return core::FailWrap("remove managed site: ", md.error());

    // Files only when the row's paths pass the rules (a hostile docroot is
    // never moved) and no live site uses them.
    std::string note;
    auto vetted = CheckSiteRow(site.Row);
    if (!vetted) {
      note = "files left in place: " + vetted.error().text;
    } else if (failure.empty()) {
      static const std::string liveSQL = fmt::format(
          "SELECT {} FROM sites WHERE deleted_at IS NULL AND id <> $1::uuid", SiteFoldersColumns::kList);
      auto liveRows = co_await ctx.Db.Query(liveSQL, siteID);
      if (!liveRows) co_return core::FailWrap("read live sites: ", liveRows.error());
      auto live = db::ReadAll(*liveRows, ReadSiteFolders);
      if (!live) co_return core::FailWrap("read live sites: ", live.error());
      auto moving = foldersToMove(*vetted);
      bool shared = false;
      for (const auto& other : *live)
        for (const auto& m : moving)
          if (overlaps(m, other.Docroot) || overlaps(m, other.LogDir)) shared = true;
      if (shared) {
        note = "files left in place: a live site shares them";
      } else {
        std::string stamp = std::to_string(core::Time::Now().sec);
        auto move = [&]() -> core::Status {
          for (size_t i = 0; i < moving.size(); ++i) {
            std::string name = fmt::format("site-{}-{}-{}", siteID, stamp, i);
            auto moved = MoveAside(ctx.Host.Host(moving[i]), ctx.Host.AsideDir(), name);
            if (!moved) return std::unexpected(moved.error());
          }
          return {};
        };
        if (auto st = co_await blocking::Run(move); !st) failure = st.error().text;
      }
    }
    if (!note.empty()) logx::Printf("site {}: {}", siteID, logx::Escaped(note));

    core::Result<int64_t> n;
    if (failure.empty()) {
      n = co_await ctx.Db.Exec(
          "UPDATE sites SET config_status = 'deleted', config_error = NULL, updated_at = now() "
          "WHERE id = $1::uuid AND deleted_at IS NOT NULL AND config_status = ANY($2::text[])",
          siteID, std::string(kDeletionFromStatuses));
    } else {
      n = co_await ctx.Db.Exec(
          "UPDATE sites SET config_status = 'failed', config_error = $3, updated_at = now() "
          "WHERE id = $1::uuid AND deleted_at IS NOT NULL AND config_status = ANY($2::text[])",
          siteID, std::string(kDeletionFromStatuses), RowText(failure));
    }
    if (!n) co_return core::FailWrap("write site: ", n.error());
    co_return core::Status{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewSiteDeletionHandler() { return std::make_unique<SiteDeletionHandler>(); }

}  // namespace agent::jobs
