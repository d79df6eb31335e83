#pragma once
// The report loops: system metrics every 10 s (the node's heartbeat),
// nginx runtime metrics every 10 s, traffic every 60 s, each posted to the
// server's agent routes with the node's credentials. A failed post is
// logged (once per change of outcome, so a server that is down does not fill
// the log) and the next interval tries again.

#include <atomic>
#include <chrono>
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/paths.h"
#include "agent/reports.h"
#include "core/error.h"

namespace db {
class Pool;
}

namespace agent {

class Reporter {
 public:
  // db may be null: the runtime id is then left empty.
  Reporter(const AgentConfig& cfg, const Paths& host, db::Pool* db);

  boost::asio::awaitable<void> Run();
  void Stop() { stopping_ = true; }

  // One report each; the answer's status when it was not 200.
  boost::asio::awaitable<core::Status> SendSystem();
  boost::asio::awaitable<core::Status> SendNginx();
  boost::asio::awaitable<core::Status> SendTraffic();

 private:
  boost::asio::awaitable<core::Status> post(std::string path, std::string body);
  boost::asio::awaitable<void> every(core::Duration interval, int which);

  const AgentConfig& cfg_;
  const Paths& host_;
  db::Pool* db_;
  std::atomic<bool> stopping_{false};
  std::optional<CpuSample> cpu_;
  std::optional<std::pair<uint64_t, uint64_t>> nginxCpu_;  // nginx jiffies, total jiffies
  LogTail traffic_;
  std::optional<TrafficWindow> lastTraffic_;
  std::vector<int64_t> trafficHistory_;
  std::string runtimeID_;
  // The nginx_runtime_metrics row is written once a minute.
  std::chrono::steady_clock::time_point lastMetricsRow_{};
  std::optional<std::pair<int64_t, std::chrono::steady_clock::time_point>> lastRequests_;
  bool failing_[3] = {false, false, false};
};

}  // namespace agent
