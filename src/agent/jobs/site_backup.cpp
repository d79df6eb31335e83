// "site.backup.requested": one compressed archive (tar, zstd) of the site's
// files and logs, a dump of each of its live databases, its vhost and a
// manifest, below the backup root; then the row "completed" with the path,
// size, checksum and time the server's download route serves.
//
// The archive is built in a staging folder of the root's and renamed into
// place only when whole and fsync'ed, so a crash, a kill or a full disk
// leaves no half archive under a name the server would serve; leftovers of
// an earlier run of the same backup are removed when it runs again. The
// site's files are read by tar running as the site's owner (what the owner
// cannot read is not backed up by root on their behalf), writing its stream
// into a root-owned file the agent opened for it.

#include <unistd.h>

#include <ctime>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "agent/files.h"
#include "agent/jobs/backup_files.h"
#include "agent/jobs/backup_commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/mariadb.h"
#include "agent/jobs/site_common.h"
#include "agent/status.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// Room kept beyond the estimate: the manifest, tar's headers, zstd's frames.
constexpr uint64_t kSpareBytes = 16ull << 20;

std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

bool isDir(const std::string& p) {
  struct stat sb;
  return ::lstat(p.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

}  // namespace

Command BackupTreesCommand(const Tools& t, const std::string& nodeRoot, const std::vector<std::string>& trees,
                           AccountIds owner, const std::string& out) {
  Command tar;
  tar.Program = t.Tar;
  tar.Options = {"--create", "--file=-", "--one-file-system", "--format=posix", "--directory=" + nodeRoot};
  tar.Operands = trees;
  if (trees.empty()) tar.Options.push_back("--files-from=/dev/null");
  tar.Uid = owner.Uid;
  tar.Gid = owner.Gid;
  tar.StdoutFile = out;
  tar.Timeout = std::chrono::hours(6);
  return tar;
}

Command BackupAppendCommand(const Tools& t, const std::string& archive, const std::string& staging, bool vhost) {
  Command tar;
  tar.Program = t.Tar;
  tar.Options = {"--append", "--file=" + archive, "--format=posix", "--directory=" + staging};
  tar.Operands = {"manifest.json", "databases"};
  if (vhost) tar.Operands.push_back("vhost");
  tar.Timeout = std::chrono::hours(1);
  return tar;
}

Command BackupCompressCommand(const Tools& t, const std::string& plain, const std::string& packed) {
  Command zstd;
  zstd.Program = t.Zstd;
  zstd.Options = {"-q", "-3", "-T0", "-o", packed};
  zstd.Operands = {plain};
  zstd.Timeout = std::chrono::hours(6);
  return zstd;
}

namespace {

const std::vector<std::string> kStartFrom{status::kPending, status::kRunning};
const std::vector<std::string> kEndFrom{status::kRunning};

// site_backups has no deleted_at and no updated_at.
GuardedUpdate backupUpdate(const std::string& id, std::vector<std::string> from, std::string to) {
  GuardedUpdate u("site_backups", id, false);
  u.From(std::move(from)).To(std::move(to)).WithoutUpdatedAt();
  return u;
}

// A failure of one attempt; Final: retrying cannot help (space, a refused row).
struct AttemptFailure {
  std::string Text;
  bool Final = false;
};

class SiteBackupHandler : public JobHandler {
 public:
  std::string Type() const override { return "site.backup.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    auto backupID = core::CanonicalUUID(PayloadString(ctx.Job, "backup_id"));
    if (!backupID) {
      logx::Printf("site.backup: job {} names no backup id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    auto rows = co_await ctx.Db.Query("SELECT site_id::text, status FROM site_backups WHERE id = $1::uuid",
                                      *backupID);
    if (!rows) co_return core::FailWrap("read backup: ", rows.error());
    if (rows->empty()) co_return core::Status{};
    const std::string siteID = (*rows)[0].String(0), st = (*rows)[0].String(1);
    if (st != status::kPending && st != status::kRunning) co_return core::Status{};

    std::vector<LockKey> keys{LockKey::Site(siteID)};
    auto held = co_await ctx.Lock.Acquire(keys);
    GuardedUpdate begin = backupUpdate(*backupID, kStartFrom, status::kRunning);
    begin.Set("error_message", db::Param(std::nullopt));
    auto start = co_await begin.Run(ctx.Db);
    if (!start) co_return std::unexpected(start.error());
    if (*start == 0) co_return core::Status{};

    // The rows, not the payload: the site as it is now.
    auto loaded = co_await LoadSite(ctx.Db, siteID);
    if (!loaded) co_return std::unexpected(loaded.error());
    std::string refusal;
    std::optional<VettedSite> vetted;
    AccountIds ids;
    if (!*loaded || (*loaded)->Deleted) {
      refusal = "the site was deleted";
    } else {
      auto checked = CheckSiteRow((*loaded)->Row);
      if (!checked) refusal = checked.error().text;
      else vetted = std::move(*checked);
    }
    if (refusal.empty()) {
      auto owner = PanelAccountIds(ctx.Host, vetted->Owner);
      if (!owner) refusal = owner.error().text;
      else ids = *owner;
    }
    std::vector<std::string> databases;
    if (refusal.empty()) {
      auto d = co_await ctx.Db.Query(
          "SELECT name FROM site_databases WHERE site_id = $1::uuid AND deleted_at IS NULL AND status = 'active' "
          "ORDER BY name",
          siteID);
      if (!d) co_return core::FailWrap("read site databases: ", d.error());
      for (const auto& r : *d) databases.push_back(r.String(0));
    }

    // One try, then up to max_retries more, with a pause that doubles.
    const int64_t tries = 1 + std::clamp<int64_t>(ctx.Job.MaxRetries, 0, 10);
    std::string failure = refusal;
    std::optional<std::string> done;  // the row's values are written by attempt
    for (int64_t i = 1; refusal.empty() && i <= tries; ++i) {
      auto a = co_await attempt(ctx, *backupID, *vetted, ids, databases, i);
      if (!a) co_return std::unexpected(a.error());
      if (!a->has_value()) {
        failure.clear();
        break;
      }
      const AttemptFailure& f = **a;
      failure = f.Final || tries == 1 ? f.Text : fmt::format("attempt {} of {}: {}", i, tries, f.Text);
      logx::Printf("site.backup {}: {}", *backupID, logx::Escaped(failure));
      if (f.Final) break;
      if (i < tries) {
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(1 << (i - 1)));
        co_await t.async_wait(asio::use_awaitable);
      }
    }
    if (!failure.empty()) {
      GuardedUpdate u = backupUpdate(*backupID, kEndFrom, status::kFailed);
      u.Set("error_message", RowText(failure));
      auto n = co_await u.Run(ctx.Db);
      if (!n) co_return std::unexpected(n.error());
    }
    co_return core::Status{};
  }

 private:
  // nullopt inside: the archive is in place and the row "completed".
  asio::awaitable<core::Result<std::optional<AttemptFailure>>> attempt(
      JobContext& ctx, const std::string& backupID, const VettedSite& vetted, AccountIds ids,
      const std::vector<std::string>& databases, int64_t n) {
    using Out = std::optional<AttemptFailure>;
    const std::string root = ctx.Host.BackupRoot();
    const std::string siteDir = root + "/" + vetted.ID;
    const std::string prefix = ".partial-" + backupID;
    const std::string staging = fmt::format("{}/{}-{}-{}", siteDir, prefix, ::getpid(), n);
    const std::string name = fmt::format("{}-{}-{}.tar.zst", vetted.Domain, utcStamp(), backupID.substr(0, 8));
    const std::string docroot = ctx.Host.Host(vetted.Docroot), logDir = ctx.Host.Host(vetted.LogDir);

    auto prepare = [&]() -> core::Result<std::pair<uint64_t, uint64_t>> {
      if (auto st = EnsurePrivateFolder(root); !st) return std::unexpected(st.error());
      if (auto st = EnsurePrivateFolder(siteDir); !st) return std::unexpected(st.error());
      // What an earlier run of this backup left (killed, or a full disk).
      if (auto st = RemoveEntriesStartingWith(siteDir, prefix); !st) return std::unexpected(st.error());
      if (auto st = EnsurePrivateFolder(staging); !st) return std::unexpected(st.error());
      if (auto st = EnsurePrivateFolder(staging + "/databases"); !st) return std::unexpected(st.error());
      auto free = FreeBytes(siteDir);
      if (!free) return std::unexpected(free.error());
      return std::pair{TreeBytes(docroot) + (vetted.LogDir == vetted.Docroot ? 0 : TreeBytes(logDir)), *free};
    };
    auto prepared = co_await blocking::Run(prepare);
    if (!prepared) co_return Out(AttemptFailure{prepared.error().text});
    auto cleanup = [&]() -> core::Status { return RemoveTree(staging); };

    // The dumps' size, as MariaDB counts its tables.
    uint64_t dbBytes = 0;
    for (const auto& d : databases) {
      if (!CheckDatabaseName("database", d)) continue;
      SqlScript s;
      s.Sql = fmt::format(
          "SELECT COALESCE(SUM(DATA_LENGTH + INDEX_LENGTH), 0) FROM information_schema.TABLES "
          "WHERE BINARY TABLE_SCHEMA = BINARY CONVERT({} USING utf8mb4);\n",
          HexLiteral(d));
      auto r = co_await ctx.Run.Run(MariadbCommand(ctx.Programs, ctx.Host, s));
      if (r.Ok()) dbBytes += std::strtoull(std::string(r.Output).c_str(), nullptr, 10);
    }
    // The plain tar and the compressed archive lie side by side for a moment.
    const uint64_t need = 2 * (prepared->first + dbBytes) + kSpareBytes;
    if (need > prepared->second) {
      std::string text = fmt::format("not enough free space in /var/lib/quelmarin/backups for the backup: it "
                                     "needs about {} MiB, {} MiB are free",
                                     need >> 20, prepared->second >> 20);
      co_await blocking::Run(cleanup);
      co_return Out(AttemptFailure{std::move(text), true});
    }

    // The files and logs, as the owner. Paths relative to the node's "/".
    const std::string plain = staging + "/content.tar";
    std::vector<std::string> trees;
    const std::vector<std::string> wanted{vetted.Docroot, vetted.LogDir};
    for (const auto& p : wanted)
      if (isDir(ctx.Host.Host(p)) && std::find(trees.begin(), trees.end(), p.substr(1)) == trees.end())
        trees.push_back(p.substr(1));
    {
      Command tar = BackupTreesCommand(ctx.Programs, ctx.Host.Host("/"), trees, ids, plain);
      auto r = co_await ctx.Run.Run(tar);
      // 1: a file changed while it was read (a log being written): kept.
      if (!r.Started || r.TimedOut || r.Signal != 0 || r.ExitCode > 1)
        {
        std::string text = r.Describe("tar of the site's files");
        co_await blocking::Run(cleanup);
        co_return Out(AttemptFailure{std::move(text), false});
      }
    }

    boost::json::array dumped;
    for (const auto& d : databases) {
      if (!CheckDatabaseName("database", d)) continue;
      Command dump = MariadbDumpCommand(ctx.Programs, ctx.Host, d);
      dump.StdoutFile = staging + "/databases/" + d + ".sql";
      auto r = co_await ctx.Run.Run(dump);
      if (!r.Ok()) {
        std::string text = r.Describe("mariadb-dump of " + d);
        co_await blocking::Run(cleanup);
        co_return Out(AttemptFailure{std::move(text), false});
      }
      dumped.emplace_back("databases/" + d + ".sql");
    }

    // The vhost and the manifest, written by the agent itself.
    std::string vhostEntry;
    auto extras = [&]() -> core::Status {
      auto vhost = ReadFileIfExists(VhostPath(ctx.Host, vetted.Domain), 1 << 20);
      if (!vhost) return std::unexpected(vhost.error());
      if (*vhost) {
        if (::mkdir((staging + "/vhost").c_str(), 0700) != 0) return core::Fail("create the vhost folder");
        if (auto st = WriteFileAtomic(staging + "/vhost/" + vetted.Domain + ".conf", **vhost, 0600); !st) return st;
        vhostEntry = "vhost/" + vetted.Domain + ".conf";
      }
      boost::json::object m;
      m["format"] = "quelmarin-site-backup-1";
      m["backup_id"] = backupID;
      m["site_id"] = vetted.ID;
      m["domain"] = vetted.Domain;
      m["owner"] = vetted.Owner;
      m["created_at"] = core::FormatRFC3339UTC(core::Time::Now());
      // Where each part lies in the archive: the trees under their path on
      // the node (without the leading "/"), so that they extract in place.
      m["docroot"] = vetted.Docroot.substr(1);
      m["log_dir"] = vetted.LogDir.substr(1);
      m["databases"] = dumped;
      if (!vhostEntry.empty()) m["vhost"] = vhostEntry;
      return WriteFileAtomic(staging + "/manifest.json", boost::json::serialize(m) + "\n", 0600);
    };
    if (auto st = co_await blocking::Run(extras); !st) {
      co_await blocking::Run(cleanup);
      co_return Out(AttemptFailure{st.error().text, false});
    }
    {
      Command tar = BackupAppendCommand(ctx.Programs, plain, staging, !vhostEntry.empty());
      auto r = co_await ctx.Run.Run(tar);
      if (!r.Ok()) {
        std::string text = r.Describe("tar of the dumps and the manifest");
        co_await blocking::Run(cleanup);
        co_return Out(AttemptFailure{std::move(text), false});
      }
    }
    const std::string packed = staging + "/archive.tar.zst";
    {
      Command zstd = BackupCompressCommand(ctx.Programs, plain, packed);
      auto r = co_await ctx.Run.Run(zstd);
      if (!r.Ok()) {
        std::string text = r.Describe("zstd");
        co_await blocking::Run(cleanup);
        co_return Out(AttemptFailure{std::move(text), false});
      }
    }

    const std::string final = siteDir + "/" + name;
    auto place = [&]() -> core::Result<FileDigest> {
      auto digest = SyncAndDigest(packed);
      if (!digest) return digest;
      if (auto st = RenameDurably(packed, final); !st) return std::unexpected(st.error());
      return digest;
    };
    auto placed = co_await blocking::Run(place);
    if (!placed) {
      co_await blocking::Run(cleanup);
      co_return Out(AttemptFailure{placed.error().text, false});
    }
    co_await blocking::Run(cleanup);

    GuardedUpdate u = backupUpdate(backupID, kEndFrom, status::kCompleted);
    u.Set("file_path", "/var/lib/quelmarin/backups/" + vetted.ID + "/" + name)
                  .Set("file_size", placed->Size)
                  .Set("checksum", placed->Checksum)
                  .Set("error_message", db::Param(std::nullopt))
                  .SetNow("completed_at");
    auto n2 = co_await u.Run(ctx.Db);
    if (!n2) co_return std::unexpected(n2.error());
    co_return Out{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewSiteBackupHandler() { return std::make_unique<SiteBackupHandler>(); }

}  // namespace agent::jobs
