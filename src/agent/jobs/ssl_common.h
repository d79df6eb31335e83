#pragma once
// What "ssl.install", "ssl.issue" and the renewal pass share: the
// provisioning task moved step by step, and a checked pair put in place
// (the previous pair kept), the site reconfigured through the configuration
// run, the served certificate checked by a handshake and the previous pair
// restored when it is not the new one.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/job.h"
#include "agent/jobs/certificates.h"
#include "agent/jobs/site_common.h"

namespace agent::jobs {

// The task of a certificate request and its steps. A job without a task
// ("" id, or an id that names no row) moves nothing. Steps run
// pending/running -> running -> completed | failed; once one has failed the
// task fails with its text and the steps after it are skipped.
class SslTask {
 public:
  SslTask(JobContext& ctx, std::string taskID) : ctx_(ctx), id_(std::move(taskID)) {}
  // running (with the node) and the steps read; Closed() when the task had
  // already ended.
  boost::asio::awaitable<core::Status> Start();
  bool Closed() const { return closed_; }
  boost::asio::awaitable<core::Status> Begin(const std::string& key);
  boost::asio::awaitable<core::Status> Complete(const std::string& key, const std::string& output);
  // The step failed: the rest skipped, the task failed with the text.
  boost::asio::awaitable<core::Status> Fail(const std::string& key, const std::string& text,
                                            const std::string& output = {});
  // Every step done: the task completed.
  boost::asio::awaitable<core::Status> Finish();

 private:
  struct Step {
    std::string ID, Key;
  };
  JobContext& ctx_;
  std::string id_;
  bool closed_ = false;
  std::vector<Step> steps_;
  size_t done_ = 0;
  const Step* find(const std::string& key) const;
};

// The pair written to the site's certificate folder (key 0600, root), the
// previous pair kept beside it as "*.prev"; the site reconfigured and nginx
// reloaded (step "installation"); the certificate served on 127.0.0.1:443
// for the domain compared with the new one (step "verification"). On a
// failure of either the previous pair is put back (or the new files removed
// when there was none), the site reconfigured again, and the step failed.
// The answer is "" on success, else the failure text; an error is the
// database's. The caller holds LockSite's locks and passes the checked row.
boost::asio::awaitable<core::Result<std::string>> InstallPair(JobContext& ctx, const LoadedSite& site,
                                                              const std::string& domain, const CheckedPair& pair,
                                                              SslTask& task);

// The certificate row's columns of a pair now served: status "active",
// issued_at and expires_at, the paths, renewal_error cleared; the site's
// other active certificates "replaced". `from` are the statuses it may move
// from.
boost::asio::awaitable<core::Status> ActivateCertificate(JobContext& ctx, const std::string& certID,
                                                         const std::string& siteID, const std::string& domain,
                                                         const CheckedPair& pair, const std::string& from);

}  // namespace agent::jobs
