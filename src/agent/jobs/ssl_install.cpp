// "ssl.install": an uploaded certificate and key checked again, put in
// place with the previous pair kept, the site reconfigured and the served
// certificate checked; the certificate row active, the task completed. The
// private key is only in the job: it never reaches a log or a row.

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/certificates.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/rows.h"
#include "agent/jobs/site_config.h"
#include "agent/jobs/ssl_common.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// Moves the row out of 'pending' and nothing else: if the status has changed meanwhile, no row
// matches and the call still succeeds. A database error is the one way it fails.
asio::awaitable<core::Status> failCertificate(JobContext& ctx, const std::string& certID, const std::string& text) {
  auto r = co_await ctx.Db.Exec(
      "UPDATE ssl_certificates SET status = 'failed', renewal_error = $2, updated_at = now() "
      "WHERE id = $1::uuid AND status = 'pending'",
      certID, RowText(text));
  if (!r) co_return core::FailWrap("write certificate failure: ", r.error());
  co_return core::Status{};
}

// Reads the pending row under the site lock, validates site and pair, then hands both to
// InstallPair and activates the row. A refusal is written to the task and the row and the job ends
// well; a database error is returned as the job's own error.
class SslInstallHandler : public JobHandler {
 public:
  std::string Type() const override { return "ssl.install"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    auto siteID = core::CanonicalUUID(PayloadString(ctx.Job, "site_id"));
    auto certID = core::CanonicalUUID(PayloadString(ctx.Job, "ssl_id"));
    if (!siteID || !certID) {
      logx::Printf("ssl.install: job {} names no site or certificate id; dropped", logx::Escaped(ctx.Job.ID));
      // An OK status ends the job, since a repeat would carry the same payload.
      co_return core::Status{};
    }
    // A missing or malformed task id becomes "", the value the renewal pass also gives SslTask
    // when there is no task to report to.
    std::string taskID = core::CanonicalUUID(PayloadString(ctx.Job, "provisioning_task_id")).value_or("");

    auto locked = co_await LockSite(ctx, *siteID);
    if (!locked) co_return std::unexpected(locked.error());
    // The certificate row of this site, still waiting: anything else (gone,
    // already active or failed by an earlier run) is not this job's to move.
    static const std::string statusSQL = fmt::format(
        "SELECT {} FROM ssl_certificates WHERE id = $1::uuid AND site_id = $2::uuid", StatusColumns::kList);
    auto rows = co_await ctx.Db.Query(statusSQL, *certID, *siteID);
    if (!rows) co_return core::FailWrap("read certificate: ", rows.error());
    auto status = db::ReadOptional(*rows, ReadText<StatusColumns>);
    if (!status) co_return core::FailWrap("read certificate: ", status.error());
    if (!*status || **status != "pending") co_return core::Status{};

    SslTask task(ctx, taskID);
    if (auto st = co_await task.Start(); !st) co_return st;
    auto fail = [&](std::string step, std::string text) -> asio::awaitable<core::Status> {
      logx::Printf("ssl.install {}: {}", *certID, logx::Escaped(text));
      // The task is written before the certificate row. If this write fails, the row is still
      // 'pending', so a repeated job gets past the check above; in the other order it would stop
      // there and leave the task open.
      if (auto st = co_await task.Fail(step, text); !st) co_return st;
      co_return co_await failCertificate(ctx, *certID, text);
    };
    // Checked after Start so that the refusal can be recorded on the task.
    if (!locked->Site) co_return co_await fail("validation", "the site was deleted");

    if (auto st = co_await task.Begin("validation"); !st) co_return st;
    auto vetted = CheckSiteRow(locked->Site->Row);
    if (!vetted) co_return co_await fail("validation", vetted.error().text);
    auto pair = CheckCertificatePair(PayloadString(ctx.Job, "certificate"), PayloadString(ctx.Job, "private_key"),
                                     PayloadString(ctx.Job, "ca_bundle"), vetted->Domain, core::Time::Now());
    if (!pair) co_return co_await fail("validation", pair.error().text);
    if (!vetted->WantsTLS)
      co_return co_await fail("validation", "the site has TLS turned off (ssl_enabled false or other paths)");
    if (auto st = co_await task.Complete("validation", fmt::format("covers {}; expires {}", vetted->Domain,
                                                                   core::FormatRFC3339UTC(pair->NotAfter)));
        !st)
      co_return st;

    auto installed = co_await InstallPair(ctx, *locked->Site, vetted->Domain, *pair, task);
    // Two kinds of failure: an error in the Result ends the job with that error, while a non-empty
    // string is the reason the installation did not succeed.
    if (!installed) co_return std::unexpected(installed.error());
    // InstallPair was given the task, so just the certificate row is written here, without the
    // fail helper.
    if (!installed->empty()) co_return co_await failCertificate(ctx, *certID, *installed);

    // Reached when InstallPair reported no failure, so a row does not turn active for a pair that
    // was refused.
    if (auto st = co_await ActivateCertificate(ctx, *certID, *siteID, vetted->Domain, *pair, "{pending}"); !st)
      co_return st;
    co_return co_await task.Finish();
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewSslInstallHandler() { return std::make_unique<SslInstallHandler>(); }

}  // namespace agent::jobs
