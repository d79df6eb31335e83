// "site.config.requested": the site's folders, its vhost (and PHP-FPM pool)
// written and tested, nginx reloaded, the row's configuration columns
// written. A repair run also removes vhosts of sites that are gone.

#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/files.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/nginx_config.h"
#include "agent/jobs/site_common.h"
#include "agent/jobs/rows.h"
#include "agent/jobs/site_config.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"
#include "services/host_name.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// Statuses the job may move the row from: the server's "generating" and
// "pending", and the agent's own words when a job runs again.
constexpr std::string_view kFromStatuses = "{generating,pending,applied,failed}";

// Records a refused or failed configuration on the row. The WHERE clause leaves a deleted row, or
// one whose status is outside kFromStatuses, as it is, and matching no row is not an error. The
// returned status speaks of the database write alone, not of the site's failure.
asio::awaitable<core::Status> failSite(JobContext& ctx, const std::string& id, const std::string& text) {
  logx::Printf("site {}: configuration failed: {}", id, logx::Escaped(text));
  auto n = co_await ctx.Db.Exec(
      "UPDATE sites SET config_status = 'failed', config_error = $2, last_generated_at = now(), updated_at = now() "
      "WHERE id = $1::uuid AND deleted_at IS NULL AND config_status = ANY($3::text[])",
      id, RowText(text), std::string(kFromStatuses));
  if (!n) co_return core::FailWrap("write site failure: ", n.error());
  co_return core::Status{};
}

// Pid of a PHP-FPM master from its pid file, for a graceful reload (USR2)
// without a service manager.
void reloadPhpFpm(const Paths& host, const std::string& version) {
  auto text = ReadSmallFile(host.Host("/run/php/php" + version + "-fpm.pid"));
  if (!text || !*text) return;
  long pid = std::strtol((*text)->c_str(), nullptr, 10);
  // strtol gives 0 for text that does not start with a number. kill() takes 0 as the caller's own
  // process group and -1 as every process it may signal, and 1 is init, so only a pid above 1 is
  // signalled.
  if (pid > 1) ::kill(pid_t(pid), SIGUSR2);
}

// Vhosts in the panel's folder whose domain no live site has: a site deleted
// while its deletion job was lost, or a file left by hand.
asio::awaitable<core::Status> removeOrphanVhosts(JobContext& ctx) {
  static const std::string liveSQL =
      fmt::format("SELECT {} FROM sites WHERE deleted_at IS NULL", LowerDomainColumns::kList);
  auto rows = co_await ctx.Db.Query(liveSQL);
  if (!rows) co_return core::FailWrap("list live sites: ", rows.error());
  auto domains = db::ReadAll(*rows, ReadText<LowerDomainColumns>);
  if (!domains) co_return core::FailWrap("list live sites: ", domains.error());
  std::vector<std::string> live = std::move(*domains);
  // Uses ctx and live by reference, so it has to be awaited within this function. The first file
  // that cannot be removed ends the sweep; those removed before it stay removed.
  auto work = [&]() -> core::Status {
    auto names = ListFolder(ctx.Host.NginxSitesDir());
    if (!names) return std::unexpected(names.error());
    for (const auto& n : *names) {
      if (!n.ends_with(".conf")) continue;
      // Cuts the five characters of ".conf": "example.com.conf" has 16, which leaves the 11 of
      // "example.com".
      std::string domain = n.substr(0, n.size() - 5);
      if (!services::IsHostName(domain, false)) continue;  // not a file of the panel's naming
      if (std::find(live.begin(), live.end(), domain) != live.end()) continue;
      if (auto st = RemoveFile(ctx.Host.NginxSitesDir() + "/" + n); !st) return st;
      logx::Printf("repair: removed the vhost of {}, which no live site has", domain);
    }
    return {};
  };
  co_return co_await blocking::Run(work);
}

// failSite, answering the text written (or the database's error).
asio::awaitable<core::Result<std::string>> failed(JobContext& ctx, const std::string& id, const std::string& text) {
  // Keeps two outcomes apart for ConfigureLockedSite: a failure that reached the row is an
  // ordinary value (its text), while a failure to write the row is an error.
  if (auto st = co_await failSite(ctx, id, text); !st) co_return std::unexpected(st.error());
  co_return text;
}

// Turns the job's payload into one configuration run: find the site id, take the locks, configure.
// The locks live in `locked`, so they are held until Handle returns, after the row has been
// written.
class SiteConfigHandler : public JobHandler {
 public:
  std::string Type() const override { return "site.config.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    std::string siteID = PayloadString(ctx.Job, "site_id");
    if (siteID.empty() && ctx.Job.SiteID) siteID = *ctx.Job.SiteID;
    auto canon = core::CanonicalUUID(siteID);
    if (!canon) {
      logx::Printf("site.config: job {} names no site id; dropped", logx::Escaped(ctx.Job.ID));
      // Success, not an error: the payload stays the same, so running the job again would find no
      // id either.
      co_return core::Status{};
    }
    siteID = *canon;
    bool repair = PayloadBool(ctx.Job, "repair");
    auto locked = co_await LockSite(ctx, siteID);
    if (!locked) co_return std::unexpected(locked.error());
    if (!locked->Site) co_return core::Status{};
    // With reload false, nginx is reloaded when a file changed or the run is a repair. A text in
    // the answer is not looked at here, because the row already carries it; an error fails the
    // job.
    auto done = co_await ConfigureLockedSite(ctx, *locked->Site, repair, false);
    if (!done) co_return std::unexpected(done.error());
    co_return core::Status{};
  }
};

}  // namespace

// Locks in two rounds, because the owner's name is needed for its lock and is known only from the
// row. The locks travel in Held to the caller, which must keep the LockedSite alive while it works
// on the site.
asio::awaitable<core::Result<LockedSite>> LockSite(JobContext& ctx, const std::string& siteID) {
  LockedSite out;
  std::vector<LockKey> keys{LockKey::Site(siteID), LockKey::Nginx()};
  out.Held = co_await ctx.Lock.Acquire(keys);
  auto loaded = co_await LoadSite(ctx.Db, siteID);
  if (!loaded) co_return std::unexpected(loaded.error());
  if (!*loaded || (*loaded)->Deleted) co_return out;  // gone: nothing to do
  auto vetted = CheckSiteRow((*loaded)->Row);
  // A refused row is failed by the configuration run under these locks.
  if (!vetted) {
    out.Site = std::move(**loaded);
    co_return out;
  }
  // The owner's lock too, now that the owner is known (taken in order).
  out.Held.Release();
  // The order is user, site, nginx. Asking for the user lock while still holding the other two
  // could deadlock with a job that holds the user and waits for nginx, hence the release first.
  std::vector<LockKey> all{LockKey::User(vetted->Owner), LockKey::Site(siteID), LockKey::Nginx()};
  out.Held = co_await ctx.Lock.Acquire(all);
  // Read again under the full set: the row may have moved while no lock
  // was held. An owner changed meanwhile means other locks: run again.
  auto again = co_await LoadSite(ctx.Db, siteID);
  if (!again) co_return std::unexpected(again.error());
  if (!*again || (*again)->Deleted) co_return out;
  // A row that has become invalid since the first read has no owner to compare. It is passed on,
  // and ConfigureLockedSite writes the reason to the row.
  auto spec2 = CheckSiteRow((*again)->Row);
  if (spec2 && spec2->Owner != vetted->Owner)
    co_return core::Fail("the site's owner changed while its locks were taken");
  out.Site = std::move(**again);
  co_return out;
}

// Works in stages: check the row, render both files in memory (prepare), compare and write them
// (write), have nginx test and load them, then record the result. Problems with the row or the
// machine end in `failed` and come back as text, except for the orphan sweep of a repair, whose
// errors are returned as errors. File work goes through blocking::Run, and the stages share the
// locals declared below by reference.
asio::awaitable<core::Result<std::string>> ConfigureLockedSite(JobContext& ctx, const LoadedSite& site, bool repair,
                                                               bool reload) {
  const std::string& siteID = site.Row.ID;
  auto vetted = CheckSiteRow(site.Row);
  if (!vetted) {
    if (auto st = co_await failSite(ctx, siteID, vetted.error().text); !st) co_return std::unexpected(st.error());
    co_return vetted.error().text;
  }
  // The site itself is left out by id; otherwise its own domain and aliases would count as
  // clashes.
  static const std::string othersSQL = fmt::format(
      "SELECT {} FROM sites WHERE deleted_at IS NULL AND id <> $1::uuid", SiteNamesColumns::kList);
  auto otherRows = co_await ctx.Db.Query(othersSQL, siteID);
  if (!otherRows) co_return core::FailWrap("read other sites: ", otherRows.error());
  auto others = db::ReadAll(*otherRows, ReadSiteNames);
  if (!others) co_return core::FailWrap("read other sites: ", others.error());
  std::vector<std::string> taken;
  for (auto& other : *others) {
    taken.push_back(std::move(other.Domain));
    for (auto& a : other.Aliases) taken.push_back(std::move(a));
  }
  if (auto st = CheckNameClashes(*vetted, taken); !st) co_return co_await failed(ctx, siteID, st.error().text);

  // The machine: folders, then the files, then nginx.
  std::string failure;
  std::string vhost, pool, poolPath;
  bool changed = false;
  // Makes folders and renders text but writes no vhost or pool, so a failure here leaves the
  // site's present configuration files as they were.
  auto prepare = [&]() -> core::Status {
    auto ids = PanelAccountIds(ctx.Host, vetted->Owner);
    if (!ids) return std::unexpected(ids.error());
    auto doc = DocrootPlan(*vetted, *ids);
    if (auto st = EnsureFolders(ctx.Host.HomeRoot(), doc.Rel, doc.Steps); !st)
      return core::FailWrap("docroot: ", st.error());
    auto logs = LogDirPlan(*vetted, *ids);
    if (auto st = EnsureFolders(ctx.Host.HomeRoot(), logs.Rel, logs.Steps); !st)
      return core::FailWrap("log_dir: ", st.error());

    VhostOptions opts;
    opts.AcmeRoot = "/var/lib/quelmarin/acme";
    opts.TrafficLogPath = "/var/log/quelmarin/traffic.log";
    opts.TrafficLogFormat = "quelmarin_traffic";
    if (vetted->WantsTLS) {
      std::string why;
      // Two kinds of no: an error stops the run, while a false answer lets the site be served
      // without TLS, with the reason logged.
      auto usable = CertificatePairUsable(ctx.Host.Host(vetted->CertPath), ctx.Host.Host(vetted->KeyPath),
                                          vetted->Domain, why);
      if (!usable) return std::unexpected(usable.error());
      opts.TLS = *usable;
      if (!*usable) logx::Printf("site {}: served without TLS: {}", siteID, why);
    }
    // For any other site pool and poolPath stay empty. Later steps read an empty poolPath as "no
    // pool", so pool files left from earlier then count as stale and are removed.
    if (vetted->Stack == "php" && vetted->Active) {
      std::string poolDir = ctx.Host.PhpFpmPoolDir(vetted->PHPVersion);
      struct stat st {};
      // The version's pool folder stands for the installed version; without it there is nowhere to
      // put the pool.
      if (::stat(poolDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return core::Fail(fmt::format("PHP {} (PHP-FPM) is not installed on the node", vetted->PHPVersion),
                          kErrRefusedRowValue);
      // One socket path goes into both the pool and the vhost options, so PHP-FPM listens where
      // nginx connects.
      opts.PHPSocket = "/run/php/" + PoolName(*vetted) + ".sock";
      pool = RenderPhpPool(*vetted, opts.PHPSocket, "www-data");
      poolPath = poolDir + "/" + PoolName(*vetted) + ".conf";
    }
    vhost = RenderVhost(*vetted, opts);
    return {};
  };
  auto prepared = co_await blocking::Run(prepare);
  if (!prepared) co_return co_await failed(ctx, siteID, prepared.error().text);
  std::string hash = ConfigHash(vhost, pool);
  std::string path = VhostPath(ctx.Host, vetted->Domain);

  // Old content of every file touched, to put back when nginx refuses.
  std::optional<std::string> oldVhost, oldPool;
  std::vector<std::string> stale;
  // Reads the old contents before the first write, since the restore below depends on them. An
  // empty optional means there was no file.
  auto write = [&]() -> core::Status {
    auto ov = ReadSmallFile(path);
    if (!ov) return std::unexpected(ov.error());
    oldVhost = *ov;
    if (!poolPath.empty()) {
      auto op = ReadSmallFile(poolPath);
      if (!op) return std::unexpected(op.error());
      oldPool = *op;
    }
    // After a move from old.example to new.example, old.example.conf still starts with this site's
    // id and differs from path, so it is stale. The comparison is on text: SiteVhostFiles and
    // VhostPath must spell a path alike, or the current vhost would be removed too.
    for (auto& f : SiteVhostFiles(ctx.Host, siteID))
      if (f != path) stale.push_back(f);
    // Likewise a pool under 8.1 is stale once the site runs on 8.3. SitePoolFiles builds its name
    // by hand, so it has to match PoolName.
    for (auto& f : SitePoolFiles(ctx.Host, siteID))
      if (f != poolPath) stale.push_back(f);
    // An empty optional differs from any text, so a file that does not exist yet counts as
    // changed.
    changed = oldVhost != vhost || (!poolPath.empty() && oldPool != pool) || !stale.empty();
    if (!changed) return {};
    if (auto st = agent::WriteFileAtomic(path, vhost, 0644); !st) return st;
    if (!poolPath.empty())
      if (auto st = agent::WriteFileAtomic(poolPath, pool, 0644); !st) return st;
    for (const auto& f : stale)
      if (auto st = RemoveFile(f); !st) return st;
    return {};
  };
  if (auto st = co_await blocking::Run(write); !st) co_return co_await failed(ctx, siteID, st.error().text);

  // Comes before the reload, which a repair always asks for, so nginx drops the removed vhosts in
  // the same step.
  if (repair)
    if (auto st = co_await removeOrphanVhosts(ctx); !st) co_return std::unexpected(st.error());

  // Compares with the row as well as the files: if the files match but the row has no hash or
  // another one, the run still counts as an application. This affects last_applied_at alone, not
  // whether nginx is reloaded.
  bool unchanged = !changed && site.Row.ConfigHash && *site.Row.ConfigHash == hash;
  if (changed || repair || reload) {
    failure = co_await TestAndReload(ctx);
    if (!failure.empty()) {
      // Put the last good files back; a new site's vhost is removed.
      auto restore = [&]() -> core::Status {
        // No second reload follows the restore: when the test refuses the files, no reload was
        // sent, and a running nginx keeps the configuration it had.
        if (oldVhost) {
          if (auto st = agent::WriteFileAtomic(path, *oldVhost, 0644); !st) return st;
        } else if (auto st = RemoveFile(path); !st) {
          return st;
        }
        if (!poolPath.empty()) {
          if (oldPool) return agent::WriteFileAtomic(poolPath, *oldPool, 0644);
          return RemoveFile(poolPath);
        }
        return {};
      };
      if (auto st = co_await blocking::Run(restore); !st) failure += "; restoring the old files failed: " + st.error().text;
      co_return co_await failed(ctx, siteID, failure);
    }
    // Only after nginx has accepted the files, so a refused configuration does not reach PHP-FPM.
    if (!poolPath.empty()) {
      auto php = [&] { reloadPhpFpm(ctx.Host, vetted->PHPVersion); };
      co_await blocking::Run(php);
    }
  }

  static const std::string runtimeSQL =
      fmt::format("SELECT {} FROM nginx_runtimes ORDER BY created_at LIMIT 1", RowIDColumns::kList);
  auto runtimeRows = co_await ctx.Db.Query(runtimeSQL);
  if (!runtimeRows) co_return core::FailWrap("read runtime: ", runtimeRows.error());
  auto runtime = db::ReadOptional(*runtimeRows, ReadText<RowIDColumns>);
  if (!runtime) co_return core::FailWrap("read runtime: ", runtime.error());
  // With no nginx_runtimes row there is nothing to link to, and the site is still marked applied.
  if (*runtime) {
    std::string rid = **runtime;
    // A fixed path for the database, not taken from ctx.Host as the path written above is.
    std::string logical = "/etc/nginx/quelmarin-sites/" + vetted->Domain + ".conf";
    auto upd = co_await ctx.Db.Exec(
        "UPDATE nginx_managed_sites SET runtime_id = $2::uuid, domain = $3, config_path = $4, enabled = true, "
        "ssl_enabled = $5, upstream_enabled = $6, last_deployed_at = now(), updated_at = now() "
        "WHERE site_id = $1::uuid",
        siteID, rid, vetted->Domain, logical, vetted->WantsTLS, vetted->NodePort != 0);
    if (!upd) co_return core::FailWrap("write managed site: ", upd.error());
    // Updating first lets a repeated run reuse its row; the insert is for a site's first run. The
    // site's lock keeps two runs from both finding no row and inserting twice.
    if (*upd == 0) {
      auto ins = co_await ctx.Db.Exec(
          "INSERT INTO nginx_managed_sites (runtime_id, site_id, domain, config_path, enabled, ssl_enabled, "
          "upstream_enabled, last_deployed_at) VALUES ($2::uuid, $1::uuid, $3, $4, true, $5, $6, now())",
          siteID, rid, vetted->Domain, logical, vetted->WantsTLS, vetted->NodePort != 0);
      if (!ins) co_return core::FailWrap("write managed site: ", ins.error());
    }
  }

  // The two statements differ in last_applied_at, which stays as it was when nothing changed.
  std::string sql = unchanged
                        ? "UPDATE sites SET config_status = 'applied', config_error = NULL, config_hash = $2, "
                          "last_generated_at = now(), updated_at = now() "
                          "WHERE id = $1::uuid AND deleted_at IS NULL AND config_status = ANY($3::text[])"
                        : "UPDATE sites SET config_status = 'applied', config_error = NULL, config_hash = $2, "
                          "last_generated_at = now(), last_applied_at = now(), updated_at = now() "
                          "WHERE id = $1::uuid AND deleted_at IS NULL AND config_status = ANY($3::text[])";
  auto done = co_await ctx.Db.Exec(sql, siteID, hash, std::string(kFromStatuses));
  if (!done) co_return core::FailWrap("write site: ", done.error());
  co_return std::string();
}

std::unique_ptr<JobHandler> NewSiteConfigHandler() { return std::make_unique<SiteConfigHandler>(); }

}  // namespace agent::jobs
