#pragma once
// The job handlers of src/agent/jobs/, one file each, and the small pieces
// they share.

#include <memory>
#include <string>
#include <string_view>

#include "agent/guarded.h"
#include "agent/job.h"

namespace agent::jobs {

std::unique_ptr<JobHandler> NewUserProvisioningHandler();
std::unique_ptr<JobHandler> NewUserDeprovisioningHandler();
std::unique_ptr<JobHandler> NewSiteConfigHandler();
std::unique_ptr<JobHandler> NewSiteDeletionHandler();
std::unique_ptr<JobHandler> NewNginxRuntimeActionHandler();
std::unique_ptr<JobHandler> NewFileUploadHandler();
std::unique_ptr<JobHandler> NewFileArchiveHandler();
std::unique_ptr<JobHandler> NewSslInstallHandler();
std::unique_ptr<JobHandler> NewSslIssueHandler();

// The renewal pass: every issued certificate with auto_renew that expires
// within 30 days (and was not tried within RENEWAL_CHECK_INTERVAL) issued
// again and installed; last_renewal_attempt and renewal_error written. A
// failure leaves the site serving the certificate it served. An error is
// the database's (the pass runs again at its next interval).
boost::asio::awaitable<core::Status> RenewDueCertificates(JobContext& ctx);
std::unique_ptr<JobHandler> NewSiteBackupHandler();
std::unique_ptr<JobHandler> NewDatabaseActionHandler();

// A string value of the job's payload, "" when absent or not a string.
std::string PayloadString(const events::Event& e, std::string_view key);
bool PayloadBool(const events::Event& e, std::string_view key);


}  // namespace agent::jobs
