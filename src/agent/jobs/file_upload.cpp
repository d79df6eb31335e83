// "file.upload.requested": the spool file the server wrote, checked where
// it lies and what it is, copied into the site as the site's owner
// (replacing the target at once), then removed. The job has no row: its
// outcome is one log line. A refused spool file stays where it is for the
// janitor; nothing is written into the site.

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/file_jobs.h"
#include "agent/jobs/handlers.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// Where the server puts spool files; the agent takes them from nowhere else.
constexpr std::string_view kSpoolHostDir = "/var/lib/quelmarin/tmp/uploads";

class FileUploadHandler : public JobHandler {
 public:
  std::string Type() const override { return "file.upload.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    const std::string task = ctx.Job.ID;
    auto refuse = [&](const std::string& why) { return RefuseFileJob("file.upload", task, why); };
    auto canon = FileJobSiteID(ctx);
    if (!canon) co_return refuse(canon.error().text);
    const std::string uploadID = PayloadString(ctx.Job, "upload_id");
    const std::string tmpPath = PayloadString(ctx.Job, "tmp_path");
    const std::string name = PayloadString(ctx.Job, "original_filename");
    int64_t size = -1;
    if (auto* v = ctx.Job.Payload ? ctx.Job.Payload->if_contains("size") : nullptr) {
      if (v->is_int64()) size = v->as_int64();
      else if (v->is_uint64() && v->as_uint64() <= uint64_t(INT64_MAX)) size = int64_t(v->as_uint64());
    }
    if (auto st = CheckBaseName("original_filename", name); !st) co_return refuse(st.error().text);
    auto rel = TargetFolder(PayloadString(ctx.Job, "target_relative_path"));
    if (!rel) co_return refuse(rel.error().text);

    std::string refusal;
    auto site = co_await LoadFileSite(ctx, *canon, refusal);
    if (!site) co_return std::unexpected(site.error());
    if (!*site) {
      if (refusal.empty()) {
        logx::Printf("file.upload: task {}: site {} is gone; the spool file is left to the janitor", task, *canon);
        co_return core::Status{};
      }
      co_return refuse(refusal);
    }
    SiteFolder dir = FolderOf(ctx, **site, *rel);
    const std::string spool = ctx.Host.UploadSpool();
    // The temporary beside the target: hidden, and named by the upload so
    // that a repeat of the job finds its own leftover.
    const std::string tmpName = ".qm-upload-" + uploadID + ".part";
    auto work = [&]() -> core::Status {
      auto fd = OpenSpoolFile(spool, kSpoolHostDir, uploadID, tmpPath, size);
      if (!fd) return std::unexpected(fd.error());
      if (auto st = PlaceFileAsOwner(dir, name, tmpName, fd->get(), std::chrono::minutes(30)); !st) return st;
      return RemoveSpoolFile(spool, uploadID);
    };
    auto st = co_await blocking::Run(work);
    if (!st) co_return refuse(st.error().text);
    logx::Printf("file.upload: task {}: wrote /{}{}{} in site {} ({} bytes)", task, *rel, rel->empty() ? "" : "/",
                 name, *canon, size);
    co_return core::Status{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewFileUploadHandler() { return std::make_unique<FileUploadHandler>(); }

}  // namespace agent::jobs
