/*
 * Builds the health report from two checks made one after the other: a lookup of the agent's
 * program, then a ping and a version query on the database. Health() fixes the database deadline
 * before either starts, so both draw on the same three seconds. Concurrent requests share one
 * lookup: agentCheck() returns a recent result or queues a one-shot channel, and runAgentCheck()
 * stores the result and sends it to the queued channels. agentMu_ guards that shared state and is
 * released before a coroutine suspends.
 */
#include "services/health_service.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

namespace services {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {
constexpr auto kDatabaseDeadline = std::chrono::seconds(3);
// Longer than the database deadline: a lookup that takes 3 seconds or more leaves the database no
// time, and it is then reported as "error" without a ping.
constexpr auto kAgentTimeout = std::chrono::seconds(5);
// How long one agent check answers for every health request.
constexpr auto kAgentReuse = std::chrono::seconds(2);
constexpr std::string_view kAgentProgram = "quelmarin-agent";

// Runs `op` until the deadline; a passed deadline fails at once.
template <class T>
asio::awaitable<core::Result<T>> withDeadline(asio::awaitable<core::Result<T>> op,
                                              std::chrono::steady_clock::time_point deadline) {
  if (std::chrono::steady_clock::now() >= deadline) co_return core::Fail("context deadline exceeded");
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // The side that finishes first cancels the other, but || resumes only when both have ended, so
  // `op` has to react to cancellation for the deadline to hold.
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return core::Fail("context deadline exceeded");
  co_return std::move(std::get<0>(r));
}

}  // namespace

boost::json::object ToJson(const DatabaseStatus& d) {
  boost::json::object o;
  o["type"] = d.Type;
  o["status"] = d.Status;
  if (!d.Version.empty()) o["version"] = d.Version;
  if (!d.Error.empty()) o["error"] = d.Error;
  return o;
}

boost::json::object ToJson(const HealthResponse& h) {
  boost::json::object o;
  o["status"] = h.Status;
  o["database"] = ToJson(h.Database);
  o["quelmarin_agent"] = util::ToJson(h.Agent);
  return o;
}

core::Result<std::unique_ptr<HealthService>> HealthService::NewHealthService(
    const config::Config& cfg) {
  std::shared_ptr<db::Postgres> db;
  if (cfg.Database.Type == "postgres" || cfg.Database.Type == "postgresql") {
    auto p = db::Postgres::NewPostgres(cfg.Database.URL);
    if (!p) return core::FailWrap("create database connection: ", p.error());
    db = std::move(*p);
  }
  // The constructor is private, which rules out std::make_unique here.
  return std::unique_ptr<HealthService>(new HealthService(std::move(db), cfg.Database.Type));
}

asio::awaitable<DatabaseStatus> HealthService::checkDatabase(
    std::chrono::steady_clock::time_point deadline) {
  DatabaseStatus s;
  if (dbType_.empty()) {
    s.Type = "none";
    s.Status = "not_configured";
    co_return s;
  }
  s.Type = dbType_;
  // Reached when the type is set but is not one of the two PostgreSQL names, since
  // NewHealthService() then leaves db_ null.
  if (!db_) {
    s.Status = "error";
    s.Error = "database connection not initialized";
    co_return s;
  }
  auto ping = co_await withDeadline(db_->pool().Ping(), deadline);
  if (!ping) {
    s.Status = "error";
    s.Error = ping.error().text;
    co_return s;
  }
  s.Status = "connected";
  auto version = co_await withDeadline(db_->Version(), deadline);
  if (!version) {
    // The status stays "connected": the ping succeeded, so a failed version query adds an error
    // text without lowering the overall status.
    s.Error = "failed to get version: " + version.error().text;
  } else {
    s.Version = *version;
  }
  co_return s;
}

// The run belongs to no request: a request that goes away cannot leave the
// others waiting for a result nobody delivers. It always ends, at the
// latest at the program's time-out.
asio::awaitable<void> HealthService::runAgentCheck() {
  util::Options opts;
  opts.Timeout = kAgentTimeout;
  std::vector<std::string> args{std::string(kAgentProgram)};
  util::CommandResult r;
  // An exception must not leave this coroutine: agentRunning_ would stay true, and no later
  // request could start another run.
  try {
    r = co_await util::ExecuteCommandWithOptions(opts, "which", std::move(args));
  } catch (const std::exception& e) {
    r.Error = e.what();  // the waiters still get an answer
  }
  std::vector<std::shared_ptr<AgentWaiter>> waiters;
  {
    // One critical section stores the result, clears the flag and takes the list, so a request
    // either is in this list or finds the new result. A failed run is stored and reused as well.
    std::lock_guard lock(agentMu_);
    agentResult_ = r;
    agentCheckedAt_ = std::chrono::steady_clock::now();
    agentRunning_ = false;
    waiters.swap(agentWaiters_);
  }
  // Each channel has room for one message, so the send succeeds even if its request has not begun
  // to receive.
  for (auto& w : waiters) w->try_send(boost::system::error_code{}, r);
}

asio::awaitable<util::CommandResult> HealthService::agentCheck() {
  auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<AgentWaiter>(ex, 1);
  bool start = false;
  {
    std::lock_guard lock(agentMu_);
    if (agentResult_ && std::chrono::steady_clock::now() - agentCheckedAt_ < kAgentReuse) co_return *agentResult_;
    agentWaiters_.push_back(waiter);
    // Only the request that turns the flag on starts a run; the others just wait in the list.
    if (!agentRunning_) agentRunning_ = start = true;
  }
  if (start) {
    // The detached run uses this object's members, so the service must outlive it.
    asio::co_spawn(ex, runAgentCheck(), [](std::exception_ptr) {});
  }
  auto [ec, r] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return r;
}

asio::awaitable<HealthResponse> HealthService::Health() {
  // The database deadline starts now, so the agent check eats into it.
  auto deadline = std::chrono::steady_clock::now() + kDatabaseDeadline;
  HealthResponse h;
  h.Agent = co_await agentCheck();
  h.Database = co_await checkDatabase(deadline);
  h.Status = OverallStatus(h.Database, h.Agent.Available);
  co_return h;
}

std::string OverallStatus(const DatabaseStatus& db, bool agentAvailable) {
  if (agentAvailable && db.Status == "connected") return "healthy";
  if (db.Status == "error" && !agentAvailable) return "unhealthy";
  return "degraded";
}

}  // namespace services
