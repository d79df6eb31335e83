/*
 * Puts a checked certificate pair into service for a site and records the progress in the
 * database. InstallPair copies the old pair aside, writes the new one, reconfigures the site and
 * then compares the certificate nginx really serves with the new one; a failure on that path leads
 * to the restore and a second reconfiguration. SslTask mirrors this in the task and step rows, and
 * its updates name the statuses they may move from, so a repeated job does not reopen what has
 * ended. Start must run before the other SslTask calls, since it loads the steps they look up.
 * File work runs through blocking::Run, off the coroutine's own path.
 */
#include "agent/jobs/ssl_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/files.h"
#include "agent/guarded.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/rows.h"
#include "agent/jobs/site_config.h"
#include "agent/jobs/vetted_site.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

asio::awaitable<core::Status> SslTask::Start() {
  // With no task id, steps_ stays empty, so find returns null and Begin and Complete do nothing;
  // Fail and Finish test the id themselves.
  if (id_.empty()) co_return core::Status{};
  // A job repeated after a crash finds its task in 'running', which is accepted too; COALESCE then
  // keeps the first start time while the node and the error text are set afresh.
  auto start = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_task SET status = 'running', started_at = COALESCE(started_at, now()), "
      "node_id = $2::uuid, error_message = NULL, updated_at = now() "
      "WHERE id = $1::uuid AND status IN ('pending', 'running')",
      id_, core::CanonicalUUID(ctx_.Config.NodeID));
  if (!start) co_return core::FailWrap("start provisioning task: ", start.error());
  // No row matched: the task has ended or does not exist. That is no error, but closed_ turns each
  // later call into a no-op.
  if (*start == 0) {
    closed_ = true;
    co_return core::Status{};
  }
  static const std::string stepsSQL = fmt::format(
      "SELECT {} FROM ssl_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order",
      ProvisioningStepRowColumns::kList);
  auto rows = co_await ctx_.Db.Query(stepsSQL, id_);
  if (!rows) co_return core::FailWrap("read provisioning steps: ", rows.error());
  auto steps = db::ReadAll(*rows, ReadProvisioningStepRow);
  if (!steps) co_return core::FailWrap("read provisioning steps: ", steps.error());
  for (auto& st : *steps) {
    // Steps finished by an earlier run count towards the progress from the start.
    if (st.Status == "completed") ++done_;
    steps_.push_back({std::move(st.ID), std::move(st.Key)});
  }
  co_return core::Status{};
}

// The pointer leads into steps_, which must not change while it is in use; Start alone fills it.
// Null means that the task has no such step.
const SslTask::Step* SslTask::find(const std::string& key) const {
  for (const auto& s : steps_)
    if (s.Key == key) return &s;
  return nullptr;
}

asio::awaitable<core::Status> SslTask::Begin(const std::string& key) {
  const Step* s = find(key);
  if (!s || closed_) co_return core::Status{};
  // A step that has already completed does not match, so a repeated job leaves it completed
  // instead of setting it back to running.
  auto r = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_step SET status = 'running', started_at = COALESCE(started_at, now()), "
      "error_message = NULL, updated_at = now() WHERE id = $1::uuid AND status IN ('pending', 'running')",
      s->ID);
  if (!r) co_return core::FailWrap("start step: ", r.error());
  co_return core::Status{};
}

asio::awaitable<core::Status> SslTask::Complete(const std::string& key, const std::string& output) {
  const Step* s = find(key);
  if (!s || closed_) co_return core::Status{};
  auto r = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_step SET status = 'completed', progress = 100, output_log = $2, "
      "completed_at = now(), updated_at = now() WHERE id = $1::uuid AND status = 'running'",
      s->ID, RowText(output));
  if (!r) co_return core::FailWrap("complete step: ", r.error());
  // Counted only when the row really moved. A step completed by an earlier run was counted in
  // Start, and Begin left it alone, so the update above matches nothing and it is not counted
  // twice.
  if (*r > 0) ++done_;
  // Whole percent, rounded down: one step of three gives 1 * 100 / 3 = 33. The min keeps the value
  // at 100 or below.
  auto p = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_task SET progress = $2, updated_at = now() WHERE id = $1::uuid AND status = 'running'",
      id_, int64_t(steps_.empty() ? 0 : std::min(done_, steps_.size()) * 100 / steps_.size()));
  if (!p) co_return core::FailWrap("task progress: ", p.error());
  co_return core::Status{};
}

asio::awaitable<core::Status> SslTask::Fail(const std::string& key, const std::string& text,
                                            const std::string& output) {
  // Unlike Begin and Complete, a key the task does not know is no reason to stop here: no step is
  // touched, but the task itself still fails with the text.
  if (id_.empty() || closed_) co_return core::Status{};
  bool after = false;
  // Relies on steps_ being in step_order: steps before the failed one keep their status, later
  // ones are skipped unless they have already ended.
  for (const auto& s : steps_) {
    if (s.Key == key) {
      auto f = co_await ctx_.Db.Exec(
          "UPDATE ssl_provisioning_step SET status = 'failed', error_message = $2, output_log = $3, "
          "completed_at = now(), updated_at = now() WHERE id = $1::uuid AND status IN ('pending', 'running')",
          s.ID, RowText(text), RowText(output));
      if (!f) co_return core::FailWrap("fail step: ", f.error());
      after = true;
    } else if (after) {
      auto k = co_await ctx_.Db.Exec(
          "UPDATE ssl_provisioning_step SET status = 'skipped', updated_at = now() "
          "WHERE id = $1::uuid AND status IN ('pending', 'running')",
          s.ID);
      if (!k) co_return core::FailWrap("skip step: ", k.error());
    }
  }
  auto t = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_task SET status = 'failed', error_message = $2, completed_at = now(), "
      "updated_at = now() WHERE id = $1::uuid AND status = 'running'",
      id_, RowText(text));
  if (!t) co_return core::FailWrap("fail provisioning task: ", t.error());
  // Set only after the task row was written; from here on a further Fail or Finish changes
  // nothing.
  closed_ = true;
  co_return core::Status{};
}

// Sets 100 percent whatever done_ says, and does not look at the step rows. InstallPair does not
// call it, so the caller does so once its own work is over.
asio::awaitable<core::Status> SslTask::Finish() {
  if (id_.empty() || closed_) co_return core::Status{};
  auto t = co_await ctx_.Db.Exec(
      "UPDATE ssl_provisioning_task SET status = 'completed', progress = 100, completed_at = now(), "
      "updated_at = now() WHERE id = $1::uuid AND status = 'running'",
      id_);
  if (!t) co_return core::FailWrap("finish provisioning task: ", t.error());
  closed_ = true;
  co_return core::Status{};
}

namespace {

// Twenty probes with nineteen pauses of 250 ms between them: about 4.75 seconds of waiting, plus
// the time the probes take.
constexpr int kProbeAttempts = 20;
constexpr auto kProbePause = std::chrono::milliseconds(250);

// A folder of root's own: made with the mode when missing; a link or a
// non-folder in its place is refused (nothing is written through it).
core::Status ensureRootFolder(const std::string& path, mode_t mode) {
  struct stat st {};
  // lstat, not stat, so a link is seen as a link and fails the S_ISDIR test below, even when it
  // points to a folder.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
    // EEXIST is accepted because something may have appeared since the lstat; the second lstat
    // then shows what it is, and the checks below judge it like a folder that was there before.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
      return core::Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
    if (::lstat(path.c_str(), &st) != 0) return core::Fail(fmt::format("{}: {}", path, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("{} is not a folder", path));
  // Ownership is corrected only when running as root, as another user could not give the folder
  // away; without the geteuid test such a run would fail here.
  if (st.st_uid != 0 && ::geteuid() == 0 && ::lchown(path.c_str(), 0, 0) != 0)
    return core::Fail(fmt::format("chown {}: {}", path, std::strerror(errno)));
  // Needed for new folders too: mkdir's mode is cut by the umask, so 0755 under a umask of 077
  // comes out as 0700 until this chmod.
  if ((st.st_mode & 07777) != mode && ::chmod(path.c_str(), mode) != 0)
    return core::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  return {};
}

struct PairFiles {
  std::string Dir, Cert, Key, PrevCert, PrevKey;
};

// The folder comes from the host's Paths, while the paths written to the database come from
// CertDirOf.
PairFiles pairFiles(const Paths& host, const std::string& domain) {
  PairFiles f;
  f.Dir = host.SslDomainDir(domain);
  f.Cert = f.Dir + "/fullchain.pem";
  f.Key = f.Dir + "/privkey.pem";
  f.PrevCert = f.Cert + ".prev";
  f.PrevKey = f.Key + ".prev";
  return f;
}

// The pair in place, the one it replaced kept as "*.prev" (not when the
// files already are the new pair: a job repeated after a crash keeps the
// pair that served before it). `hadPrevious` tells whether there was one.
core::Status writePair(const Paths& host, const PairFiles& f, const CheckedPair& pair, bool& hadPrevious) {
  if (auto st = ensureRootFolder(host.SslDir(), 0755); !st) return st;
  if (auto st = ensureRootFolder(f.Dir, 0700); !st) return st;
  // Two layers: the outer result is a read error, the inner optional is empty when there is no
  // such file.
  auto oldCert = ReadSmallFile(f.Cert);
  if (!oldCert) return std::unexpected(oldCert.error());
  auto oldKey = ReadSmallFile(f.Key);
  if (!oldKey) return std::unexpected(oldKey.error());
  bool same = *oldCert && **oldCert == pair.FullChain && *oldKey && **oldKey == pair.Key;
  if (same) {
    // Looking for the certificate's copy is enough: both copies are finished before either new
    // file is written, so once the new pair is in place they are both there or both gone.
    auto prev = ReadSmallFile(f.PrevCert);
    if (!prev) return std::unexpected(prev.error());
    hadPrevious = prev->has_value();
    return {};
  }
  // Half a pair counts as none: a certificate without its key could not be served again.
  hadPrevious = *oldCert && *oldKey;
  if (hadPrevious) {
    // Copies first, new files after: if copying fails, the pair in place is still untouched.
    if (auto st = WriteFileAtomic(f.PrevKey, **oldKey, 0600, FileOwner{0, 0}); !st) return st;
    if (auto st = WriteFileAtomic(f.PrevCert, **oldCert, 0644, FileOwner{0, 0}); !st) return st;
  } else {
    // Old copies must go, or a repeated run that finds the new pair in place would take them for
    // the pair it replaced.
    if (auto st = RemoveFile(f.PrevKey); !st) return st;
    if (auto st = RemoveFile(f.PrevCert); !st) return st;
  }
  if (auto st = WriteFileAtomic(f.Key, pair.Key, 0600, FileOwner{0, 0}); !st) return st;
  return WriteFileAtomic(f.Cert, pair.FullChain, 0644, FileOwner{0, 0});
}

// The previous pair back in place, or no pair at all when there was none.
core::Status restorePair(const PairFiles& f, bool hadPrevious) {
  if (!hadPrevious) {
    if (auto st = RemoveFile(f.Cert); !st) return st;
    return RemoveFile(f.Key);
  }
  auto cert = ReadSmallFile(f.PrevCert);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadSmallFile(f.PrevKey);
  if (!key) return std::unexpected(key.error());
  // Both copies are read before anything is written, so a missing one leaves the files in place as
  // they are.
  if (!*cert || !*key) return core::Fail("the previous pair is gone");
  if (auto st = WriteFileAtomic(f.Key, **key, 0600, FileOwner{0, 0}); !st) return st;
  return WriteFileAtomic(f.Cert, **cert, 0644, FileOwner{0, 0});
}

// The site row read again under the locks, then the configuration run with
// a reload in any case (same paths, new content).
asio::awaitable<core::Result<std::string>> reconfigure(JobContext& ctx, const std::string& siteID) {
  auto site = co_await LoadSite(ctx.Db, siteID);
  if (!site) co_return std::unexpected(site.error());
  // The lookup may find no row or one marked deleted. Either gives a non-empty text, which
  // InstallPair treats as a failed configuration, not as a database error.
  if (!*site || (*site)->Deleted) co_return std::string("the site was deleted");
  co_return co_await ConfigureLockedSite(ctx, **site, false, true);
}

}  // namespace

asio::awaitable<core::Result<std::string>> InstallPair(JobContext& ctx, const LoadedSite& site,
                                                       const std::string& domain, const CheckedPair& pair,
                                                       SslTask& task) {
  PairFiles f = pairFiles(ctx.Host, domain);
  bool hadPrevious = false;
  // `step` names the step that Fail will mark; it moves on to "verification" once the installation
  // step is completed.
  std::string failure, step = "installation", output;

  if (auto st = co_await task.Begin("installation"); !st) co_return std::unexpected(st.error());
  // Captures by reference, so hadPrevious is set from within the blocking call; the coroutine
  // waits for it, which keeps the locals alive.
  auto write = [&] { return writePair(ctx.Host, f, pair, hadPrevious); };
  if (auto st = co_await blocking::Run(write); !st) {
    // Nothing of the old pair was lost: the new files come after the copies.
    failure = "write the certificate files: " + st.error().text;
  } else {
    auto conf = co_await reconfigure(ctx, site.Row.ID);
    // Two kinds of failure: an error ends the job at once, while a non-empty text goes to
    // `failure` and leads to the restore below.
    if (!conf) co_return std::unexpected(conf.error());
    if (!conf->empty()) failure = "reconfigure the site: " + *conf;
  }

  if (failure.empty()) {
    if (auto st = co_await task.Complete("installation", CertDirOf(domain) + "/fullchain.pem"); !st)
      co_return std::unexpected(st.error());
    step = "verification";
    if (auto st = co_await task.Begin("verification"); !st) co_return std::unexpected(st.error());
    // A reload takes effect when nginx's new workers take over, a moment
    // after it returns: an old worker may still answer with the old
    // configuration, so the handshake is tried again for a few seconds.
    for (int attempt = 0;; ++attempt) {
      auto probe = co_await ctx.Run.Run(ServedCertificateProbe(ctx.Programs, domain));
      std::string served = FirstCertificateDER(probe.Output);
      // The exact DER bytes of the leaf are compared, so an older certificate for the same domain
      // does not pass as the new one.
      if (!served.empty() && served == pair.LeafDER) {
        // Earlier attempts may have left their text here, and a non-empty `failure` would send a
        // good installation into the restore.
        failure.clear();
        break;
      }
      // A run that ended well but showed no certificate is told apart from a failed run; only the
      // former keeps the probe's output, passed through RowText with 2000 as its limit.
      if (served.empty()) {
        failure = probe.Ok() ? fmt::format("the TLS handshake for {} showed no certificate", domain)
                             : probe.Describe("openssl s_client");
        output = probe.Ok() ? RowText(probe.Output, 2000) : std::string();
      } else {
        failure = fmt::format("nginx serves another certificate for {} than the one installed", domain);
      }
      // Tested before the pause, so the last attempt does not wait for nothing; `failure` then
      // holds that attempt's reason.
      if (attempt + 1 >= kProbeAttempts) break;
      // An asynchronous wait: the coroutine is suspended and its thread stays free for other work.
      asio::steady_timer pause(co_await asio::this_coro::executor, kProbePause);
      co_await pause.async_wait(asio::use_awaitable);
    }
  }

  if (failure.empty()) {
    if (auto st = co_await task.Complete("verification", "served on 127.0.0.1:443 for " + domain); !st)
      co_return std::unexpected(st.error());
    co_return std::string();
  }

  // Back to what served before.
  logx::Printf("site {}: certificate not installed: {}", site.Row.ID, logx::Escaped(failure));
  auto restore = [&] { return restorePair(f, hadPrevious); };
  if (auto st = co_await blocking::Run(restore); !st) {
    failure += "; restoring the previous pair failed: " + st.error().text;
  } else {
    // Needed even though the files are back: nginx keeps the certificate it loaded until it is
    // reloaded.
    auto conf = co_await reconfigure(ctx, site.Row.ID);
    if (!conf) co_return std::unexpected(conf.error());
    if (!conf->empty()) failure += "; reconfiguring with the previous pair failed: " + *conf;
  }
  // Written last, so the recorded text also tells whether the restore or the second configuration
  // run failed.
  if (auto st = co_await task.Fail(step, failure, output); !st) co_return std::unexpected(st.error());
  co_return failure;
}

asio::awaitable<core::Status> ActivateCertificate(JobContext& ctx, const std::string& certID,
                                                  const std::string& siteID, const std::string& domain,
                                                  const CheckedPair& pair, const std::string& from) {
  std::string dir = CertDirOf(domain);
  // `from` is a PostgreSQL array literal, such as "{a,b}" for two statuses, not a single bare
  // status. The times are passed as whole seconds since the epoch.
  auto up = co_await ctx.Db.Exec(
      "UPDATE ssl_certificates SET status = 'active', issued_at = to_timestamp($2::bigint), "
      "expires_at = to_timestamp($3::bigint), certificate_path = $4, private_key_path = $5, renewal_error = NULL, "
      "updated_at = now() WHERE id = $1::uuid AND status = ANY($6::text[])",
      certID, pair.NotBefore.sec, pair.NotAfter.sec, dir + "/fullchain.pem", dir + "/privkey.pem", from);
  if (!up) co_return core::FailWrap("write certificate: ", up.error());
  // The row was not in one of the `from` statuses. Returning here keeps the site's other active
  // certificates from being marked replaced when this one did not become active.
  if (*up == 0) co_return core::Status{};
  auto old = co_await ctx.Db.Exec(
      "UPDATE ssl_certificates SET status = 'replaced', updated_at = now() "
      "WHERE site_id = $1::uuid AND id <> $2::uuid AND status = 'active'",
      siteID, certID);
  if (!old) co_return core::FailWrap("write replaced certificates: ", old.error());
  co_return core::Status{};
}

}  // namespace agent::jobs
