#pragma once
// TLS certificates of sites. A request for a certificate from the ACME
// provider, or an upload of a certificate with its key, is checked, recorded
// as a "pending" certificate row (with the site pointed at the files the
// node agent will write), given a provisioning task with its steps, and
// handed to the agent as one job: "ssl.issue" or "ssl.install".
//
// An uploaded private key reaches the agent only inside its "ssl.install"
// job: no row, answer or log line ever holds it.

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "events/job_outbox.h"
#include "models/ssl.h"
#include "services/site_service.h"
#include "services/ssl_provisioning_service.h"

namespace services {

inline constexpr std::string_view kSslIssueEvent = "ssl.issue";
inline constexpr std::string_view kSslInstallEvent = "ssl.install";
// The folder of every site's certificate files; below it, one folder named
// after the site's domain in lower case holds fullchain.pem and privkey.pem.
inline constexpr std::string_view kSslDirectory = "/etc/quelmarin/ssl/";

class SslService {
 public:
  SslService(db::Pool& db, events::JobOutbox& events, SiteService& sites)
      : db_(db), events_(events), sites_(sites), provisioning_(db) {}

  // An ACME certificate for the site's domain and the requested names
  // (default: the domain alone). The email must be one mailbox; the bare
  // address is what is stored and queued.
  boost::asio::awaitable<core::Result<models::SslCertificate>> RequestLetsEncrypt(
      std::string siteID, std::string email, std::vector<std::string> domains);
  // A certificate and key of the customer's own, checked before anything is
  // written (see ValidateUploadedCertificate); the certificate must name the
  // site's domain.
  boost::asio::awaitable<core::Result<models::SslCertificate>> UploadCustomCertificate(
      std::string siteID, std::string certificatePEM, std::string privateKeyPEM, std::string caBundle);
  // Every certificate row of the site, newest first.
  boost::asio::awaitable<core::Result<std::vector<models::SslCertificate>>> ListCertificatesBySiteID(
      std::string siteID);

 private:
  boost::asio::awaitable<core::Result<models::SiteResponse>> loadSite(std::string siteID);
  // The site's domain in lower case, which names its certificate folder;
  // refused unless it is a host name.
  static core::Result<std::string> certificateDomain(const models::SiteResponse& site);
  struct StepPlan {
    std::string_view key;
    std::string_view name;
  };
  // The certificate row, the site's SSL fields, the provisioning task with
  // its steps and the job (its "provisioning_task_id" filled in here), all
  // in one transaction.
  boost::asio::awaitable<core::Result<models::SslCertificate>> storeCertificate(
      models::SslCertificate cert, const std::vector<StepPlan>& steps, boost::json::object stepPayload,
      events::Event job);
  // The task and its steps inside tx; a failure of either is logged and
  // undone, and the task id is then "". Fails only when tx itself does.
  boost::asio::awaitable<core::Result<std::string>> openProvisioningTask(db::Tx& tx, std::string siteID,
                                                                         const std::vector<StepPlan>& steps,
                                                                         boost::json::object payload);

  db::Pool& db_;
  events::JobOutbox& events_;
  SiteService& sites_;
  SslProvisioningService provisioning_;
};

}  // namespace services
