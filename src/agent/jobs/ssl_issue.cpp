// "ssl.issue" and the renewal pass: certbot answers the ACME server's HTTP
// challenge through the agent's challenge folder (served by every vhost at
// /.well-known/acme-challenge/), then the issued pair is installed like an
// upload. Nothing the site serves changes before certbot has succeeded, so
// an ACME failure leaves the site as it was.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/certificates.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/rows.h"
#include "agent/jobs/site_config.h"
#include "agent/jobs/ssl_common.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"
#include "services/host_name.h"
#include "services/mail_address.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// The names asked for, checked again: host names of this site (its domain
// or an alias), lower case, each once, the domain first.
core::Result<std::vector<std::string>> checkNames(const VettedSite& vetted, const std::vector<std::string>& asked) {
  auto names = ServerNames(vetted);
  std::vector<std::string> out{vetted.Domain};
  for (const auto& raw : asked) {
    std::string n = raw;
    // Lowered through unsigned char because std::tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes. The copy leaves raw as it was asked for, for the
    // message below.
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (!services::IsHostName(n, false))
      return core::Fail(fmt::format("domains: {} is not a host name", logx::Escaped(raw)), kErrRefusedRowValue);
    if (std::find(names.begin(), names.end(), n) == names.end())
      return core::Fail(fmt::format("domains: {} is neither the domain nor an alias of the site", n),
                        kErrRefusedRowValue);
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  return out;
}

// Made by the agent for every site: root's, readable by nginx's workers;
// certbot makes ".well-known/acme-challenge" below it.
core::Status ensureChallengeFolder(const Paths& host) {
  // The state folder comes first: mkdir makes one level and would fail for the challenge folder
  // without its parent.
  for (const std::string& p : {host.StateDir(), host.AcmeChallengeDir()}) {
    struct stat st {};
    // lstat does not follow links, so a link standing in for the folder fails the S_ISDIR test
    // below instead of being accepted for its target.
    if (::lstat(p.c_str(), &st) != 0) {
      // EEXIST means something made the path after the first lstat; the second lstat then looks at
      // what is there before it is accepted.
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
        return core::Fail(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
      if (::lstat(p.c_str(), &st) != 0) return core::Fail(fmt::format("{}: {}", p, std::strerror(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return core::Fail(fmt::format("{} is not a folder", p));
    // Ownership is tested when the agent runs as root; under another user the folders it makes
    // belong to that user.
    if (::geteuid() == 0 && st.st_uid != 0) return core::Fail(fmt::format("{} does not belong to root", p));
  }
  // The mode given to mkdir is reduced by the umask, and an existing folder may have another mode,
  // so it is set again here.
  if (::chmod(host.AcmeChallengeDir().c_str(), 0755) != 0)
    return core::Fail(fmt::format("chmod {}: {}", host.AcmeChallengeDir(), std::strerror(errno)));
  return {};
}

// certbot's live files are links into its archive, all in a folder only
// root can write: following them is safe there.
core::Result<std::string> readLive(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Fail(fmt::format("certbot left no {}", path));
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// When Failure is empty, Pair holds a value; callers test Failure before they dereference Pair.
// Output is filled once the certbot command has been built, so it stays empty when the folders
// could not be prepared.
struct Issued {
  std::string Failure;  // "" when issued
  std::string Output;
  std::optional<CheckedPair> Pair;
};

// certbot for the names, then its files checked like an upload.
asio::awaitable<Issued> obtain(JobContext& ctx, const VettedSite& vetted, const CertbotRequest& req) {
  Issued out;
  auto prep = [&] {
    if (auto st = ensureChallengeFolder(ctx.Host); !st) return st;
    // The empty suffix makes the base folder itself, which has to exist before the three below it.
    // Folders left by an earlier run are accepted through EEXIST.
    for (const char* sub : {"", "/config", "/work", "/logs"}) {
      std::string p = ctx.Host.CertbotDir() + sub;
      // Wrapped in core::Status so that every return of the lambda has the same type, as its
      // deduced return type requires.
      if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
        return core::Status(core::Fail(fmt::format("mkdir {}: {}", p, std::strerror(errno))));
    }
    return core::Status{};
  };
  if (auto st = co_await blocking::Run(prep); !st) {
    out.Failure = st.error().text;
    co_return out;
  }
  auto cmd = CertbotCertonly(ctx.Programs, ctx.Host, ctx.Config, req);
  auto r = co_await ctx.Run.Run(cmd);
  // Described before the result is looked at, so a failed run also leaves its command in the
  // task's output.
  out.Output = DescribeCommand(cmd);
  if (!r.Ok()) {
    out.Failure = r.Describe("certbot");
    co_return out;
  }
  auto read = [&]() -> core::Result<CheckedPair> {
    auto chain = readLive(CertbotLiveFile(ctx.Host, req.CertName, "fullchain.pem"));
    if (!chain) return std::unexpected(chain.error());
    auto key = readLive(CertbotLiveFile(ctx.Host, req.CertName, "privkey.pem"));
    if (!key) return std::unexpected(key.error());
    // The CA bundle is empty because certbot's fullchain.pem already holds the intermediates after
    // the certificate. The check is made against the site's domain, as for an upload.
    return CheckCertificatePair(*chain, *key, "", vetted.Domain, core::Time::Now());
  };
  auto pair = co_await blocking::Run(read);
  if (!pair) {
    out.Failure = "the issued certificate: " + pair.error().text;
    co_return out;
  }
  out.Pair = std::move(*pair);
  co_return out;
}

// Picks the site's pending row, checks the request, configures the vhost, runs certbot through
// obtain and installs the result with InstallPair before activating the row. The site lock is
// taken first and locked stays in scope to the end of Handle, as the steps depend on the site row
// read with it.
class SslIssueHandler : public JobHandler {
 public:
  std::string Type() const override { return "ssl.issue"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    auto siteID = core::CanonicalUUID(PayloadString(ctx.Job, "site_id"));
    if (!siteID) {
      logx::Printf("ssl.issue: job {} names no site id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    std::string taskID = core::CanonicalUUID(PayloadString(ctx.Job, "provisioning_task_id")).value_or("");
    std::vector<std::string> asked;
    // A missing or non-array "domains" and entries that are not strings are passed over without an
    // error; checkNames then supplies at least the domain.
    if (ctx.Job.Payload)
      if (auto* d = ctx.Job.Payload->if_contains("domains"); d && d->is_array())
        for (const auto& v : d->as_array())
          if (v.is_string()) asked.emplace_back(v.as_string());

    auto locked = co_await LockSite(ctx, *siteID);
    if (!locked) co_return std::unexpected(locked.error());
    // The job names no certificate row: the site's newest one waiting for
    // issuance is the one it was queued with.
    static const std::string pendingSQL = fmt::format(
        "SELECT {} FROM ssl_certificates WHERE site_id = $1::uuid AND status = 'pending' "
        "AND source_type = 'letsencrypt' ORDER BY created_at DESC LIMIT 1",
        RowIDColumns::kList);
    auto rows = co_await ctx.Db.Query(pendingSQL, *siteID);
    if (!rows) co_return core::FailWrap("read certificate: ", rows.error());
    auto row = db::ReadOptional(*rows, ReadText<RowIDColumns>);
    if (!row) co_return core::FailWrap("read certificate: ", row.error());
    // No pending row means there is nothing to issue, as when a job is repeated after its row
    // became active or failed.
    if (!*row) co_return core::Status{};
    std::string certID = std::move(**row);

    SslTask task(ctx, taskID);
    if (auto st = co_await task.Start(); !st) co_return st;
    auto fail = [&](std::string step, std::string text, std::string output = {}) -> asio::awaitable<core::Status> {
      logx::Printf("ssl.issue {}: {}", certID, logx::Escaped(text));
      // The task goes first, while the row is still 'pending': if this write fails, a repeated job
      // can find the row again and record the failure.
      if (auto st = co_await task.Fail(step, text, output); !st) co_return st;
      auto r = co_await ctx.Db.Exec(
          "UPDATE ssl_certificates SET status = 'failed', renewal_error = $2, last_renewal_attempt = now(), "
          "updated_at = now() WHERE id = $1::uuid AND status = 'pending'",
          certID, RowText(text));
      if (!r) co_return core::FailWrap("write certificate failure: ", r.error());
      co_return core::Status{};
    };
    if (!locked->Site) co_return co_await fail("validation", "the site was deleted");

    if (auto st = co_await task.Begin("validation"); !st) co_return st;
    auto vetted = CheckSiteRow(locked->Site->Row);
    if (!vetted) co_return co_await fail("validation", vetted.error().text);
    if (!vetted->WantsTLS)
      co_return co_await fail("validation", "the site has TLS turned off (ssl_enabled false or other paths)");
    // Ends before the vhost is touched and before certbot contacts the ACME server.
    if (!vetted->Active) co_return co_await fail("validation", "the site is suspended");
    auto names = checkNames(*vetted, asked);
    if (!names) co_return co_await fail("validation", names.error().text);
    std::string email = PayloadString(ctx.Job, "email");
    // The address comes from the job and goes into certbot's command, so it must pass the command
    // check before a request is built from it.
    if (auto st = services::CheckCommandSafeAddress(email); !st)
      co_return co_await fail("validation", "email: " + st.error().text);
    // The vhost must be live, with its challenge location, before the ACME
    // server asks for the token.
    auto conf = co_await ConfigureLockedSite(ctx, *locked->Site, false, false);
    // An error in the Result ends the job; a non-empty string is a configuration failure, recorded
    // on the task and the row.
    if (!conf) co_return std::unexpected(conf.error());
    if (!conf->empty()) co_return co_await fail("validation", "configure the site: " + *conf);

    std::string served;
    for (const auto& n : *names) served += (served.empty() ? "" : " ") + n;
    if (auto st = co_await task.Complete("validation", served + ": http-01 through /var/lib/quelmarin/acme"); !st)
      co_return st;

    if (auto st = co_await task.Begin("issuance"); !st) co_return st;
    // The site's domain names the certificate, here and in the renewal pass, so both read
    // certbot's live files from the same place. The names start with that domain too.
    CertbotRequest req{vetted->Domain, *names, email, false};
    auto issued = co_await obtain(ctx, *vetted, req);
    // Past this line issued.Pair is set, which the dereference further down relies on.
    if (!issued.Failure.empty()) co_return co_await fail("issuance", issued.Failure, issued.Output);
    if (auto st = co_await task.Complete("issuance", issued.Output); !st) co_return st;

    auto installed = co_await InstallPair(ctx, *locked->Site, vetted->Domain, *issued.Pair, task);
    if (!installed) co_return std::unexpected(installed.error());
    if (!installed->empty()) {
      // Written here and not through fail: InstallPair had the task in hand, so the certificate
      // row is what remains. The job then ends well, its outcome being in the rows.
      auto r = co_await ctx.Db.Exec(
          "UPDATE ssl_certificates SET status = 'failed', renewal_error = $2, last_renewal_attempt = now(), "
          "updated_at = now() WHERE id = $1::uuid AND status = 'pending'",
          certID, RowText(*installed));
      if (!r) co_return core::FailWrap("write certificate failure: ", r.error());
      co_return core::Status{};
    }
    if (auto st = co_await ActivateCertificate(ctx, certID, *siteID, vetted->Domain, *issued.Pair, "{pending}"); !st)
      co_return st;
    co_return co_await task.Finish();
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewSslIssueHandler() { return std::make_unique<SslIssueHandler>(); }

// Renews one certificate at a time, reusing the checks, certbot run and installation of a first
// issuance. A certificate that cannot be renewed is noted in its row and the pass goes on; a
// database or lock error ends the pass, leaving the remaining rows for a later one.
asio::awaitable<core::Status> RenewDueCertificates(JobContext& ctx) {
  // The check interval doubles as the wait between attempts for one certificate. An interval of 12
  // hours gives 43200, so a row tried 11 hours ago is passed over.
  int64_t backoff = std::chrono::duration_cast<std::chrono::seconds>(ctx.Config.RenewalCheckInterval).count();
  static const std::string dueSQL = fmt::format(
      "SELECT {} FROM ssl_certificates c "
      "JOIN sites s ON s.id = c.site_id AND s.deleted_at IS NULL "
      "WHERE c.status = 'active' AND c.auto_renew AND c.source_type = 'letsencrypt' "
      "AND c.expires_at < now() + interval '30 days' "
      "AND (c.last_renewal_attempt IS NULL OR c.last_renewal_attempt < now() - make_interval(secs => $1::bigint)) "
      "ORDER BY c.expires_at",
      DueCertificateColumns::kList);
  // The rows come with the earliest expiry first, so a pass that is cut short has dealt with the
  // most urgent ones.
  auto dueRows = co_await ctx.Db.Query(dueSQL, backoff);
  if (!dueRows) co_return core::FailWrap("read due certificates: ", dueRows.error());
  auto due = db::ReadAll(*dueRows, ReadDueCertificate);
  if (!due) co_return core::FailWrap("read due certificates: ", due.error());
  for (auto& c : *due) {
    std::string certID = std::move(c.ID), siteID = std::move(c.SiteID);
    auto asked = std::move(c.Domains);
    // Taken afresh in each turn and dropped at its end, so a long certbot run for one site does
    // not hold the others.
    auto locked = co_await LockSite(ctx, siteID);
    if (!locked) co_return std::unexpected(locked.error());
    // The site can be deleted between the query and the lock; its certificate row is then left
    // untouched.
    if (!locked->Site) continue;
    std::string failure;
    std::optional<CheckedPair> pair;
    std::string domain;
    auto vetted = CheckSiteRow(locked->Site->Row);
    if (!vetted) {
      failure = vetted.error().text;
    } else if (auto names = checkNames(*vetted, asked); !names) {
      failure = names.error().text;
    } else {
      domain = vetted->Domain;
      // The account certbot registered at issuance is used again; no
      // address is kept in the row.
      CertbotRequest req{vetted->Domain, *names, "", true};
      auto issued = co_await obtain(ctx, *vetted, req);
      failure = issued.Failure;
      if (failure.empty()) {
        // There is no provisioning task behind a renewal; the empty id lets InstallPair run with
        // the same signature, and its outcome is taken from the returned text.
        SslTask none(ctx, "");
        auto installed = co_await InstallPair(ctx, *locked->Site, vetted->Domain, *issued.Pair, none);
        if (!installed) co_return std::unexpected(installed.error());
        failure = *installed;
        pair = std::move(issued.Pair);
      }
    }
    // The row stays 'active' with its old dates, so it is due again once the backoff has passed.
    // Recording the attempt time is what keeps the next pass from trying it at once.
    if (!failure.empty()) {
      logx::Printf("certificate {}: renewal failed: {}", certID, logx::Escaped(failure));
      auto w = co_await ctx.Db.Exec(
          "UPDATE ssl_certificates SET renewal_error = $2, last_renewal_attempt = now(), updated_at = now() "
          "WHERE id = $1::uuid AND status = 'active'",
          certID, RowText(failure));
      if (!w) co_return core::FailWrap("write renewal failure: ", w.error());
      continue;
    }
    // The dates are taken from the new certificate itself, as Unix seconds. The later expires_at
    // takes the row out of the 30-day window, and renewal_error is cleared so an earlier failure
    // does not linger.
    auto w = co_await ctx.Db.Exec(
        "UPDATE ssl_certificates SET issued_at = to_timestamp($2::bigint), expires_at = to_timestamp($3::bigint), "
        "renewal_error = NULL, last_renewal_attempt = now(), updated_at = now() "
        "WHERE id = $1::uuid AND status = 'active'",
        certID, pair->NotBefore.sec, pair->NotAfter.sec);
    if (!w) co_return core::FailWrap("write renewal: ", w.error());
    logx::Printf("certificate {} of {}: renewed, expires {}", certID, domain, core::FormatRFC3339UTC(pair->NotAfter));
  }
  co_return core::Status{};
}

}  // namespace agent::jobs
