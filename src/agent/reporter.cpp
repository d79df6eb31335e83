/*
 * Sends the node's system, nginx and traffic figures to the server, each from its own loop. Run
 * starts the three loops together; a loop builds its report, posts it as JSON, then sleeps for its
 * interval. Rates and shares need two readings, so earlier samples are kept in members between
 * rounds. The nginx report also writes a slower series straight to the database when there is one.
 */
#include "agent/reporter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "agent/http_post.h"
#include "core/json.h"
#include "core/log.h"
#include "core/os.h"
#include "core/time.h"
#include "db/pool.h"

namespace agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

Reporter::Reporter(const AgentConfig& cfg, const Paths& host, db::Pool* db)
    : cfg_(cfg), host_(host), db_(db), traffic_(host.TrafficLog()) {
  // Figures start from now: what the log held before the agent started was
  // reported (or not) by an earlier run.
  (void)traffic_.ReadNew();
}

asio::awaitable<core::Status> Reporter::post(std::string path, std::string body) {
  HttpRequest r;
  r.URL = cfg_.ServerURL + path;
  r.Body = std::move(body);
  r.NodeID = cfg_.NodeID;
  r.AgentToken = cfg_.AgentToken;
  auto a = co_await Fetch(std::move(r));
  if (!a) co_return std::unexpected(std::move(a.error()));
  // Any status other than 200 is a failure, other 2xx codes included. The answer's body is cut to
  // 200 characters to keep the log line short.
  if (a->Status != 200) co_return core::Failf("{}: status {}: {}", path, a->Status, a->Body.substr(0, 200));
  co_return core::Status{};
}

asio::awaitable<core::Status> Reporter::SendSystem() {
  auto body = BuildSystemReport(host_.ProcDir, cfg_.NodeID, cpu_);
  co_return co_await post("/api/agent/metrics/system", json::Serialize(body));
}

asio::awaitable<core::Status> Reporter::SendNginx() {
  // The id is looked up until found, then reused. If the lookup fails, the report still goes out
  // with an empty runtime_id and the next round tries again.
  if (runtimeID_.empty() && db_ != nullptr) {
    auto row = co_await db_->QueryRow("SELECT id::text FROM nginx_runtimes WHERE node_id = $1::uuid LIMIT 1",
                                      cfg_.NodeID);
    if (row) runtimeID_ = row->String(0);
  }
  boost::json::object o;
  o["runtime_id"] = runtimeID_;
  o["node_id"] = cfg_.NodeID;
  auto procs = ReadNginxProcs(host_.ProcDir, host_.NginxPidFile());
  o["status"] = procs ? "running" : "stopped";
  std::optional<StubStatus> stub;
  if (procs) {
    HttpRequest r;
    r.Method = "GET";
    r.URL = cfg_.StubStatusURL;
    r.Timeout = std::chrono::seconds(2);
    auto a = co_await Fetch(std::move(r));
    // A failed or non-200 answer leaves stub empty: nginx is still reported as running, with 0
    // active connections, but no metrics row is written this round.
    if (a && a->Status == 200) stub = ParseStubStatus(a->Body);
  }
  o["active_connections"] = stub ? stub->Active : 0;
  double cpu = 0;
  if (procs) {
    // nginx's share of the whole machine between two reports.
    std::string stat(4096, '\0');
    {
      core::UniqueFd fd(::open((host_.ProcDir + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
      // One read is enough because the summed cpu line comes first in /proc/stat. A failed open or
      // read ends in an empty string.
      const ssize_t n = fd.get() >= 0 ? ::read(fd.get(), stat.data(), stat.size()) : 0;
      stat.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    auto total = ParseProcStatCpu(stat);
    if (total) {
      // The first sample has nothing to compare with and reports 0. So does a total that has not
      // grown, which would divide by zero, or an nginx counter that fell, as after a restart.
      // Example: nginx going from 500 to 530 jiffies while the machine goes from 10000 to 12000
      // gives 100 * 30 / 2000 = 1.5 percent.
      if (nginxCpu_ && total->total > nginxCpu_->second && procs->CpuJiffies >= nginxCpu_->first)
        cpu = 100.0 * static_cast<double>(procs->CpuJiffies - nginxCpu_->first) /
              static_cast<double>(total->total - nginxCpu_->second);
      nginxCpu_ = {procs->CpuJiffies, total->total};
    }
  }
  // Rounds to two decimals: 1.234 becomes 123.4, then 123, then 1.23.
  o["cpu_percent"] = std::round(cpu * 100) / 100;
  o["memory_bytes"] = procs ? static_cast<int64_t>(procs->RssBytes) : 0;
  o["master_pid"] = procs ? static_cast<int64_t>(procs->Master) : 0;
  o["worker_count"] = procs ? procs->Workers : 0;
  o["collected_at"] = core::FormatRFC3339UTC(core::Time::Now());
  // The result is held until the end, so a failed post doesn't stop the database row, and a failed
  // row doesn't make the report count as failed.
  auto st = co_await post("/api/agent/metrics/nginx-runtime", json::Serialize(o));

  // The longer-term series: one row a minute while nginx runs.
  const auto now = std::chrono::steady_clock::now();
  if (db_ != nullptr && !runtimeID_.empty() && procs && stub && now - lastMetricsRow_ >= std::chrono::minutes(1)) {
    std::optional<double> rps;
    // The request counter starts again with nginx, so a lower value gives no rate instead of a
    // wrong one. From 1200 to 1500 requests in 60 seconds is 5 per second.
    if (lastRequests_ && stub->Requests >= lastRequests_->first) {
      const double secs = std::chrono::duration<double>(now - lastRequests_->second).count();
      if (secs > 0) rps = static_cast<double>(stub->Requests - lastRequests_->first) / secs;
    }
    auto ins = co_await db_->Exec(
        "INSERT INTO nginx_runtime_metrics (runtime_id, active_connections, accepted_connections, "
        "handled_connections, total_requests, reading_connections, writing_connections, waiting_connections, "
        "requests_per_second, cpu_percent, memory_bytes, collection_source, collected_at) "
        "VALUES ($1::uuid, $2, $3, $4, $5, $6, $7, $8, $9::double precision, $10::double precision, $11, "
        "'stub_status', now())",
        runtimeID_, stub->Active, stub->Accepts, stub->Handled, stub->Requests, stub->Reading, stub->Writing,
        stub->Waiting, rps, o["cpu_percent"].to_number<double>(), static_cast<int64_t>(procs->RssBytes));
    if (ins) {
      // Both marks move only after a successful insert. A failed row is thus tried again at the
      // next report, without another minute's wait, and the next rate covers the whole time since
      // the last stored row.
      lastMetricsRow_ = now;
      lastRequests_ = {stub->Requests, now};
    } else {
      logx::Printf("agent: nginx runtime metrics row: {}", ins.error().text);
      runtimeID_.clear();  // the runtime may have been removed: look it up again
    }
  }
  co_return st;
}

asio::awaitable<core::Status> Reporter::SendTraffic() {
  TrafficWindow w;
  for (const auto& line : traffic_.ReadNew())
    if (auto t = ParseTrafficLine(line)) w.Add(*t);
  // Built before lastTraffic_ is replaced, because the report takes both the new window and the
  // previous one. The window moves on whether or not the post succeeds.
  auto body = BuildTrafficReport(cfg_.NodeID, w, lastTraffic_, trafficHistory_);
  lastTraffic_ = std::move(w);
  co_return co_await post("/api/agent/metrics/traffic", json::Serialize(body));
}

// The number picks the report and also indexes kNames and failing_, so the three must keep the
// same order.
asio::awaitable<void> Reporter::every(core::Duration interval, int which) {
  static constexpr const char* kNames[] = {"system", "nginx runtime", "traffic"};
  auto ex = co_await asio::this_coro::executor;
  while (!stopping_) {
    core::Status st;
    if (which == 0) st = co_await SendSystem();
    else if (which == 1) st = co_await SendNginx();
    else st = co_await SendTraffic();
    // Only a change of state is logged: two failures followed by a success give two lines, not
    // three.
    if (!st && !failing_[which]) logx::Printf("agent: {} report failed: {}", kNames[which], st.error().text);
    if (st && failing_[which]) logx::Printf("agent: {} reports go through again", kNames[which]);
    failing_[which] = !st;
    // Stop is looked at once a second so that the agent ends promptly.
    for (auto left = interval; left > core::Duration::zero() && !stopping_;) {
      // An interval of 2.5 seconds is slept as 1, 1 and 0.5. It counts from the end of a report,
      // so the time spent sending comes on top.
      const auto step = std::min<core::Duration>(left, std::chrono::seconds(1));
      asio::steady_timer t(ex, step);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      left -= step;
    }
  }
}

asio::awaitable<void> Reporter::Run() {
  // && waits for all three loops; an exception leaving one of them cancels the other two.
  co_await (every(cfg_.SystemReportInterval, 0) && every(cfg_.NginxReportInterval, 1) &&
            every(cfg_.TrafficReportInterval, 2));
}

}  // namespace agent
