/*
 * Turns a request for a site certificate, either an ACME issuance or an uploaded pair, into
 * database rows and a job for the node agent. Both entry points check their input, load the site,
 * derive the lower-cased primary domain and prepare a pending row, a step plan and a job. They
 * meet in storeCertificate, which writes the certificate, the site's SSL fields, the progress task
 * and the job in one transaction and wakes the event queue after the commit. Progress records may
 * fail without stopping the request; the other writes may not. No certificate is issued or
 * installed here.
 */
#include "services/ssl_service.h"

#include <algorithm>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "services/mail_address.h"
#include "services/ssl_certificate.h"

namespace services {

namespace asio = boost::asio;

namespace {

// Copies the names in their order; an empty list becomes an empty JSON array, not null.
boost::json::array jsonList(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

// The fields both paths share: a new pending row pointing at the files the
// agent will write below the site's folder.
models::SslCertificate newCertificate(const models::SiteResponse& site, std::string primary) {
  models::SslCertificate c;
  c.ID = core::NewUUID();
  c.SiteID = site.ID;
  // Both paths must be formatted before primary is moved into the row below. For primary
  // "shop.example" they are kSslDirectory followed by "shop.example/fullchain.pem" and
  // "shop.example/privkey.pem".
  c.CertificatePath = fmt::format("{}{}/fullchain.pem", kSslDirectory, primary);
  c.PrivateKeyPath = fmt::format("{}{}/privkey.pem", kSslDirectory, primary);
  c.PrimaryDomain = std::move(primary);
  c.Status = "pending";
  c.CreatedAt = core::Time::Now();
  c.UpdatedAt = c.CreatedAt;
  return c;
}

}  // namespace

// Separates a missing site, which gets a plain "site not found", from a failing lookup, which
// keeps its cause behind "load site: ".
asio::awaitable<core::Result<models::SiteResponse>> SslService::loadSite(std::string siteID) {
  auto site = co_await sites_.GetSiteByID(std::move(siteID));
  if (!site) {
    if (core::Is(site.error(), core::kErrNoRows)) co_return core::Fail("site not found");
    co_return core::FailWrap("load site: ", site.error());
  }
  co_return site;
}

// Gives the one spelling of the site's domain that names the folder, fills PrimaryDomain and is
// compared with requested or certified names. A stored "Shop.Example" becomes "shop.example",
// while the error text shows the domain as it was stored.
core::Result<std::string> SslService::certificateDomain(const models::SiteResponse& site) {
  // The domain names the folder the agent writes the key into: a domain
  // stored before host names were checked must not lead it elsewhere.
  std::string primary = core::LowerUTF8(site.Domain);
  if (!IsHostName(primary, false))
    return core::Failf("site domain {} is not a valid host name", QuotedText(site.Domain));
  return primary;
}

// The steps are held by reference across suspensions, so the caller's list must outlive the call;
// both callers pass a static one. The job must arrive with its payload set, because the task id is
// written into it here.
asio::awaitable<core::Result<models::SslCertificate>> SslService::storeCertificate(
    models::SslCertificate c, const std::vector<StepPlan>& steps, boost::json::object stepPayload,
    events::Event job) {
  // One transaction from the certificate row to its job: a site update that
  // fails leaves no pending certificate behind that no job will ever move
  // on, and a job exists exactly when its certificate does.
  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("insert ssl certificate: ", tx.error());
  // RETURNING hands back the row as the database holds it, and that row, not the argument, is what
  // the caller receives.
  static const std::string kInsert = fmt::format(
      "INSERT INTO ssl_certificates (id, site_id, provider, primary_domain, domains, status, certificate_path, "
      "private_key_path, issued_at, expires_at, auto_renew, source_type, created_at, updated_at) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5::text[], $6, $7, $8, $9::timestamptz, $10::timestamptz, $11, $12, "
      "$13::timestamptz, $14::timestamptz) RETURNING {}",
      models::SslCertificateColumns::kList);
  auto row = co_await tx->QueryRow(kInsert, c.ID, c.SiteID, c.Provider, c.PrimaryDomain, c.Domains, c.Status,
                                   c.CertificatePath, c.PrivateKeyPath, c.IssuedAt, c.ExpiresAt, c.AutoRenew,
                                   c.SourceType, c.CreatedAt, c.UpdatedAt);
  if (!row) co_return core::FailWrap("insert ssl certificate: ", row.error());
  auto stored = models::ReadSslCertificate(*row);
  if (!stored) co_return core::FailWrap("insert ssl certificate: ", stored.error());

  // Live sites only: a site deleted since it was looked up is not changed.
  auto updated = co_await tx->Exec(
      "UPDATE sites SET ssl_enabled = true, ssl_cert_path = $2, ssl_key_path = $3, updated_at = NOW() "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      c.SiteID, c.CertificatePath, c.PrivateKeyPath);
  if (!updated) co_return core::FailWrap("update site ssl fields: ", updated.error());
  // An update that matches no row is no database error, so the count has to be checked. Returning
  // here leaves the certificate insert uncommitted too.
  if (*updated == 0) co_return core::Fail("update site ssl fields: site not found");

  // An error here means the transaction itself can no longer be used. A task that merely could not
  // be written comes back as an empty id, and the job is still queued.
  auto taskID = co_await openProvisioningTask(*tx, c.SiteID, steps, std::move(stepPayload));
  if (!taskID) co_return std::unexpected(std::move(taskID.error()));
  (*job.Payload)["provisioning_task_id"] = *taskID;
  if (auto st = co_await events_.Add(*tx, job, events::Delivery::Announce); !st)
    co_return core::FailWrap(fmt::format("queue {} event: ", job.Type), st.error());

  // If the commit fails, no wake is sent, since there may be no job to find.
  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  // Must follow the commit: until then other connections cannot see the queued job.
  events_.Wake();
  co_return std::move(*stored);
}

namespace {

// Runs one insert of the task or its steps inside tx behind a savepoint: a
// failed insert is undone alone and the transaction goes on. A savepoint of
// the same name hides the one before it, and all of them end with the
// commit. Fails only when the transaction itself does; the insert's own
// outcome is in `inserted`.
template <class Insert>
asio::awaitable<core::Status> besideTx(db::Tx& tx, Insert insert, core::Status& inserted) {
  // PostgreSQL refuses further statements in a transaction once one has failed, until it is rolled
  // back to a savepoint. Without this one, a failed progress insert would take the certificate
  // down with it.
  if (auto st = co_await tx.Exec("SAVEPOINT provisioning"); !st) co_return core::FailWrap("insert ssl certificate: ", st.error());
  // The callable is held by value in this coroutine's frame, so a lambda's captures stay valid
  // until its insert has finished.
  inserted = co_await insert();
  if (!inserted) {
    // Undoes only the insert and makes the transaction usable again; the certificate row and the
    // site update made earlier stay in place.
    if (auto st = co_await tx.Exec("ROLLBACK TO SAVEPOINT provisioning"); !st)
      co_return core::FailWrap("insert ssl certificate: ", st.error());
  }
  co_return core::Status{};
}

}  // namespace

// Has three outcomes: the task's id, an empty string when the task could not be written, or an
// error when a savepoint statement failed and the whole request must stop. Each step receives its
// own copy of the same payload.
asio::awaitable<core::Result<std::string>> SslService::openProvisioningTask(db::Tx& tx, std::string siteID,
                                                                            const std::vector<StepPlan>& steps,
                                                                            boost::json::object payload) {
  // The task is a record of progress, not the certificate: a task or step
  // that cannot be written is logged and the request goes on without it.
  std::string taskID;
  core::Status inserted;
  auto st = co_await besideTx(tx, [&]() -> asio::awaitable<core::Status> {
    auto task = co_await provisioning_.CreateProvisioningTask(tx, siteID);
    if (!task) co_return std::unexpected(std::move(task.error()));
    taskID = task->ID;
    co_return core::Status{};
  }, inserted);
  if (!st) co_return std::unexpected(std::move(st.error()));
  // The savepoint has already undone the insert. Steps are not tried, as there is no task id to
  // put into them.
  if (!inserted) {
    logx::Printf("warning: failed to create SSL provisioning task: {}", inserted.error().text);
    co_return std::string();
  }
  int64_t order = 1;
  for (const auto& step : steps) {
    // The number is used up before the insert, so a failed step leaves a gap and the others keep
    // their places: if the second of four fails, 1, 3 and 4 are stored.
    int64_t at = order++;
    st = co_await besideTx(tx, [&]() -> asio::awaitable<core::Status> {
      auto created = co_await provisioning_.CreateProvisioningStep(tx, taskID, std::string(step.key),
                                                                   std::string(step.name), at, payload);
      if (!created) co_return std::unexpected(std::move(created.error()));
      co_return core::Status{};
    }, inserted);
    if (!st) co_return std::unexpected(std::move(st.error()));
    if (!inserted)
      logx::Printf("warning: failed to create SSL provisioning step {}: {}", step.key, inserted.error().text);
  }
  // The id is returned even if some steps were only logged as failed, because the task row itself
  // exists.
  co_return taskID;
}

// Checks run from cheap to costly: the address first, without the database, then the site, then
// the names. Nothing is written until all of them pass.
asio::awaitable<core::Result<models::SslCertificate>> SslService::RequestLetsEncrypt(
    std::string siteID, std::string email, std::vector<std::string> domains) {
  if (email.empty()) co_return core::Fail("email is required for ACME issuance");
  // The agent hands the address to its ACME client: only the bare address
  // goes on, never a display name around it.
  auto address = ParseMailbox(email);
  if (!address) co_return core::FailWrap("invalid email address: ", address.error());
  // The bare address still reaches a command as an argument: only a plain
  // one goes on.
  if (auto st = CheckCommandSafeAddress(*address); !st) co_return core::FailWrap("invalid email address: ", st.error());

  auto site = co_await loadSite(std::move(siteID));
  if (!site) co_return std::unexpected(std::move(site.error()));
  auto folder = certificateDomain(*site);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::string primary = std::move(*folder);

  // The names this site may ask for, in lower case. The lookup is by exact text, so
  // "*.shop.example" passes only if it is itself listed as an alias.
  std::unordered_set<std::string> authorised{primary};
  if (site->Aliases) {
    for (const auto& alias : *site->Aliases) authorised.insert(core::LowerUTF8(alias));
  }
  // An empty request means the site's own domain. The stored spelling is enough, because the loop
  // below normalises it like a requested name.
  if (domains.empty()) domains.push_back(site->Domain);
  // Edits the list in place, so the row, the steps and the job all carry the normalised names. A
  // name given twice stays in the list twice.
  for (auto& d : domains) {
    d = core::LowerUTF8(core::TrimSpace(d));
    if (!authorised.contains(d)) co_return core::Failf("domain {} is not authorized for this site", QuotedText(d));
  }
  if (std::find(domains.begin(), domains.end(), primary) == domains.end())
    co_return core::Failf("primary site domain {} must be included in the domain list", QuotedText(site->Domain));

  models::SslCertificate cert = newCertificate(*site, primary);
  cert.Provider = "letsencrypt";
  cert.SourceType = "letsencrypt";
  // IssuedAt and ExpiresAt are not set on this path, as there is no certificate yet to take them
  // from.
  cert.Domains = domains;
  cert.AutoRenew = true;
  // The position in this list becomes step_order, counted from 1: validation is 1 and verification
  // is 4.
  static const std::vector<StepPlan> kSteps = {{"validation", "Domain Validation"},
                                               {"issuance", "Certificate Issuance"},
                                               {"installation", "Installation"},
                                               {"verification", "Verification"}};
  boost::json::object stepPayload{{"domains", jsonList(domains)}, {"email", *address}};

  events::Event job = events::NewAgentJob(std::string(kSslIssueEvent), "api-server", events::PriorityHigh);
  job.SiteID = site->ID;
  // The empty provisioning_task_id is replaced by storeCertificate, and stays empty when the task
  // could not be written.
  job.Payload = boost::json::object{{"site_id", site->ID},
                                    {"primary_domain", primary},
                                    {"domains", jsonList(domains)},
                                    {"email", *address},
                                    {"provisioning_task_id", ""}};
  job.Metadata = boost::json::object{{"source", "ssl-issue"}};
  co_return co_await storeCertificate(std::move(cert), kSteps, std::move(stepPayload), std::move(job));
}

// Checks the pair before any database access, then ties it to the site by its names. Validation
// errors go back without a prefix, as their texts are already complete.
asio::awaitable<core::Result<models::SslCertificate>> SslService::UploadCustomCertificate(
    std::string siteID, std::string certificatePEM, std::string privateKeyPEM, std::string caBundle) {
  auto checked = ValidateUploadedCertificate(certificatePEM, privateKeyPEM, core::Time::Now());
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  auto site = co_await loadSite(std::move(siteID));
  if (!site) co_return std::unexpected(std::move(site.error()));
  auto folder = certificateDomain(*site);
  if (!folder) co_return std::unexpected(std::move(folder.error()));
  std::string primary = std::move(*folder);
  if (!certificateCoversDomain(checked->domains, primary))
    co_return core::Failf("certificate does not cover site domain {}", QuotedText(site->Domain));

  models::SslCertificate cert = newCertificate(*site, primary);
  cert.Provider = "custom";
  cert.SourceType = "custom_upload";
  // The names and dates come from the certificate itself, so the row describes what was uploaded
  // and not what the site is configured with.
  cert.Domains = checked->domains;
  cert.IssuedAt = checked->notBefore;
  cert.ExpiresAt = checked->notAfter;
  cert.AutoRenew = false;
  static const std::vector<StepPlan> kSteps = {{"validation", "Certificate Validation"},
                                               {"installation", "Installation"},
                                               {"verification", "Verification"}};
  // Step payloads are stored with the progress records, so they hold names and the provider but no
  // PEM text.
  boost::json::object stepPayload{{"domains", jsonList(checked->domains)}, {"provider", "custom"}};

  events::Event job = events::NewAgentJob(std::string(kSslInstallEvent), "api-server", events::PriorityHigh);
  job.SiteID = site->ID;
  // The key and certificate texts travel to the agent in this payload; the certificate row holds
  // only their paths. They are moved in here, so the parameters must not be read afterwards.
  // Unlike the issue job, this one also names the certificate row by its id.
  job.Payload = boost::json::object{{"site_id", site->ID},
                                    {"ssl_id", cert.ID},
                                    {"primary_domain", primary},
                                    {"domains", jsonList(checked->domains)},
                                    {"certificate", std::move(certificatePEM)},
                                    {"private_key", std::move(privateKeyPEM)},
                                    {"ca_bundle", std::move(caBundle)},
                                    {"provisioning_task_id", ""}};
  job.Metadata = boost::json::object{{"source", "ssl-upload"}};
  co_return co_await storeCertificate(std::move(cert), kSteps, std::move(stepPayload), std::move(job));
}

// Returns the site's certificates in every status, newest first and without a page limit. Errors
// are passed on without a prefix.
asio::awaitable<core::Result<std::vector<models::SslCertificate>>> SslService::ListCertificatesBySiteID(
    std::string siteID) {
  static const std::string sql =
      fmt::format("SELECT {} FROM ssl_certificates WHERE site_id = $1::uuid ORDER BY created_at DESC",
                  models::SslCertificateColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadSslCertificate);
}

}  // namespace services
