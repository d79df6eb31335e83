// "file.archive.requested": the named entries of a site folder packed into
// a zip or tar archive by Debian's zip or tar, run as the site's owner with
// an argument list, links stored as links and never followed. The archive
// is written under a temporary name and then given the job's name, or the
// first free numbered one ("name (1).zip", ...): nothing is ever replaced.
// Entries that are missing are left out; none at all fails. No row: the
// outcome is one log line.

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

constexpr int kNames = 100;  // the job's name and 99 numbered ones

class FileArchiveHandler : public JobHandler {
 public:
  std::string Type() const override { return "file.archive.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    const std::string task = ctx.Job.ID;
    auto refuse = [&](const std::string& why) { return RefuseFileJob("file.archive", task, why); };
    auto canon = FileJobSiteID(ctx);
    if (!canon) co_return refuse(canon.error().text);
    auto taskID = core::CanonicalUUID(task);
    if (!taskID) co_return refuse(fmt::format("the job id \"{}\" is not a task id", task));
    const std::string format = PayloadString(ctx.Job, "format");
    if (format != "zip" && format != "tar") co_return refuse(fmt::format("format \"{}\" is not zip or tar", format));
    const std::string output = PayloadString(ctx.Job, "output_name");
    if (auto st = CheckBaseName("output_name", output); !st) co_return refuse(st.error().text);
    std::vector<std::string> items;
    if (auto* v = ctx.Job.Payload ? ctx.Job.Payload->if_contains("items") : nullptr; v && v->is_array()) {
      for (const auto& e : v->as_array()) {
        if (!e.is_string()) co_return refuse("items holds a value that is not a name");
        std::string item(e.as_string());
        if (auto st = CheckBaseName("item", item); !st) co_return refuse(st.error().text);
        if (item == output) co_return refuse(fmt::format("the item \"{}\" is the archive itself", item));
        if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
      }
    }
    if (items.empty() || items.size() > 100) co_return refuse("items must name 1 to 100 entries");
    auto rel = TargetFolder(PayloadString(ctx.Job, "target_relative_path"));
    if (!rel) co_return refuse(rel.error().text);

    std::string refusal;
    auto site = co_await LoadFileSite(ctx, *canon, refusal);
    if (!site) co_return std::unexpected(site.error());
    if (!*site) {
      if (!refusal.empty()) co_return refuse(refusal);
      co_return core::Status{};
    }
    SiteFolder dir = FolderOf(ctx, **site, *rel);
    const std::string tmpName = ".qm-archive-" + *taskID + "." + format;
    auto prepare = [&]() -> core::Result<std::vector<std::string>> {
      auto present = ExistingItems(dir, items);
      if (!present) return present;
      // A leftover of an earlier try would be added to by zip.
      if (auto st = RemoveAsOwner(dir, tmpName); !st) return std::unexpected(st.error());
      return present;
    };
    auto present = co_await blocking::Run(prepare);
    if (!present) co_return refuse(present.error().text);
    if (present->empty()) co_return refuse("none of the items exists");

    Command c;
    if (format == "tar") {
      c.Program = ctx.Programs.Tar;
      // Links are stored as links (tar's default, never --dereference);
      // names taken literally.
      c.Options = {"--create", "--force-local", "--no-wildcards", "--file", tmpName};
      c.Operands = *present;
    } else {
      c.Program = ctx.Programs.Zip;
      // -y: links stored as links, not followed; -nw: names taken
      // literally; -@: the names on standard input, one a line (zip has
      // no end-of-options mark).
      c.Options = {"-q", "-r", "-y", "-nw", tmpName, "-@"};
      for (const auto& i : *present) c.Stdin += i + "\n";
    }
    c.WorkingDir = ctx.Host.Host(site->value().Vetted.Docroot + (rel->empty() ? "" : "/" + *rel));
    c.Uid = site->value().Owner.Uid;
    c.Gid = site->value().Owner.Gid;
    c.Timeout = std::chrono::minutes(30);
    auto ran = co_await ctx.Run.Run(std::move(c));
    auto publish = [&]() -> core::Result<std::string> {
      if (!ran.Ok()) {
        (void)RemoveAsOwner(dir, tmpName);
        return core::Fail(ran.Describe(format));
      }
      return PublishAsOwner(dir, tmpName, NumberedNames(output, "." + format, kNames));
    };
    auto name = co_await blocking::Run(publish);
    if (!name) co_return refuse(name.error().text);
    logx::Printf("file.archive: task {}: wrote /{}{}{} in site {} ({} of {} items)", task, *rel,
                 rel->empty() ? "" : "/", *name, *canon, present->size(), items.size());
    co_return core::Status{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewFileArchiveHandler() { return std::make_unique<FileArchiveHandler>(); }

}  // namespace agent::jobs
