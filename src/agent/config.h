#pragma once
// The agent's configuration: /etc/quelmarin/agent.conf (mode 0600, owned
// by root), "KEY=value" lines like the server's file. It holds the server's
// URL, the node's id and agent key, and the same database and Redis keys as
// the server's /etc/quelmarin/config.conf.

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/duration.h"
#include "core/error.h"

namespace agent {

inline constexpr const char* kDefaultConfigPath = "/etc/quelmarin/agent.conf";

struct AgentConfig {
  std::string ServerURL = "http://127.0.0.1:8080";  // SERVER_URL: plain http, loopback
  std::string NodeID;                               // NODE_ID
  std::string AgentToken;                           // AGENT_TOKEN (a secret)
  config::Config Shared;                            // DATABASE_*, REDIS_*
  core::Duration PollInterval = std::chrono::seconds(5);       // JOB_POLL_INTERVAL
  core::Duration SystemReportInterval = std::chrono::seconds(10);   // SYSTEM_REPORT_INTERVAL
  core::Duration NginxReportInterval = std::chrono::seconds(10);    // NGINX_REPORT_INTERVAL
  core::Duration TrafficReportInterval = std::chrono::seconds(60);  // TRAFFIC_REPORT_INTERVAL
  std::string StubStatusURL = "http://127.0.0.1:8091/nginx_status"; // STUB_STATUS_URL
  // JOB_TYPES: the job types to consume, comma-separated; absent: every type
  // the agent has a handler for; "none": no jobs at all (reports only, as
  // the API tests run it on a machine that must not be changed).
  std::optional<std::vector<std::string>> JobTypes;
  // ACME_SERVER_URL: the ACME directory certbot asks for certificates.
  std::string AcmeServerURL = "https://acme-v02.api.letsencrypt.org/directory";
  // ACME_CA_BUNDLE: a PEM file certbot trusts for that server instead of the
  // system's roots ("" = the system's); only a test CA needs it.
  std::string AcmeCABundle;
  // RENEWAL_CHECK_INTERVAL: how often the renewal pass looks for issued
  // certificates that expire within 30 days.
  core::Duration RenewalCheckInterval = std::chrono::hours(6);
};

// Reads and checks the file: it must exist, belong to root (when we run as
// root) and be readable by no one else; NODE_ID, AGENT_TOKEN and
// DATABASE_URL are required, SERVER_URL must be "http://" to a loopback
// address. requireOwnerOnly is off in tests, whose files belong to the
// test's user.
core::Result<AgentConfig> LoadAgentConfig(const std::string& path, bool requireOwnerOnly = true);

}  // namespace agent
