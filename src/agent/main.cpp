// quelmarin-agent: reads /etc/quelmarin/agent.conf (or the file given as
// the one argument), carries out the jobs the server queues and reports the
// node's metrics to it. SIGTERM or SIGINT: no new job is taken, the one
// under way is finished, and the agent exits 0. A kill at any moment loses
// nothing: the job in hand is repeated at the next start.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "agent/config.h"
#include "agent/consumer.h"
#include "agent/janitor.h"
#include "agent/jobs/handlers.h"
#include "agent/locks.h"
#include "agent/registry.h"
#include "agent/reporter.h"
#include "agent/runner.h"
#include "core/log.h"
#include "db/pool.h"
#include "redis/options.h"

namespace {

// The certificate renewal pass: shortly after the start, then every
// RENEWAL_CHECK_INTERVAL, until the timer is cancelled. Only when the
// agent handles "ssl.issue" (its certbot state is the issuing one).
boost::asio::awaitable<void> renewals(agent::JobEnv env, boost::asio::steady_timer& timer, const bool& stopping) {
  events::Event none;
  none.Type = "ssl.renewal";
  agent::JobContext ctx{none, env.Db, env.Run, env.Host, env.Programs, env.Lock, env.Config};
  timer.expires_after(std::chrono::seconds(30));
  for (;;) {
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec || stopping) co_return;
    if (auto st = co_await agent::jobs::RenewDueCertificates(ctx); !st)
      logx::Printf("agent: renewal pass: {}", st.error().text);
    if (stopping) co_return;
    timer.expires_after(env.Config.RenewalCheckInterval);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: quelmarin-agent [config-file]\n");
    return 2;
  }
  const std::string path = argc == 2 ? argv[1] : agent::kDefaultConfigPath;
  auto cfg = agent::LoadAgentConfig(path);
  if (!cfg) {
    logx::Printf("agent: {}", cfg.error().text);
    return 1;
  }
  auto pool = db::Pool::Create(cfg->Shared.Database.URL);
  if (!pool) {
    logx::Printf("agent: database: {}", pool.error().text);
    return 1;
  }

  agent::Paths host;  // the machine's own paths: no root prefix
  agent::Tools tools;
  agent::ProcessRunner runner;
  agent::Locks locks;
  agent::Registry all;
  agent::RegisterJobHandlers(all);
  // JOB_TYPES narrows the handlers to the types named (none at all: reports only).
  agent::Registry chosen;
  const agent::Registry* registryPtr = &all;
  if (cfg->JobTypes) {
    for (const auto& t : *cfg->JobTypes) {
      if (all.Find(t) == nullptr) {
        logx::Printf("agent: {}: JOB_TYPES names \"{}\", which this agent does not handle", path, t);
        return 1;
      }
    }
    agent::RegisterJobHandlers(chosen);
    chosen.Retain(*cfg->JobTypes);
    registryPtr = &chosen;
  }
  const agent::Registry& registry = *registryPtr;

  // PostgreSQL or Redis being away at start is not fatal: the consumer and
  // the reports keep trying, and nothing is lost meanwhile.
  // The [redis] values, host and port only where set. Never the operator's
  // max_retries: a command of the consumer may have moved a job already and
  // must never be sent again blindly (NewConsumerRedis turns retries off).
  redis::Options redisOpts = redis::FromConfig(cfg->Shared.Redis);
  redisOpts.max_retries = 0;
  auto redis = agent::NewConsumerRedis(std::move(redisOpts));
  agent::JobEnv env{**pool, runner, host, tools, locks, *cfg};
  agent::ConsumerOptions copts;
  copts.PollInterval = cfg->PollInterval;
  agent::Consumer consumer(redis, registry, env, copts);
  agent::Reporter reporter(*cfg, host, pool->get());
  agent::SpoolJanitor janitor(host);

  boost::asio::io_context io(1);
  boost::asio::signal_set signals(io, SIGTERM, SIGINT);
  boost::asio::steady_timer renewalTimer(io);
  bool stopping = false;
  const bool renewing = registry.Find("ssl.issue") != nullptr;
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    logx::Printf("agent: stopping (the job under way is finished first)");
    consumer.Stop();
    reporter.Stop();
    janitor.Stop();
    stopping = true;
    renewalTimer.cancel();
    // A second signal ends the process at once; the job is repeated later.
    signals.async_wait([](const boost::system::error_code& e, int) {
      if (!e) std::_Exit(1);
    });
  });
  int running = renewing ? 4 : 3;
  auto ended = [&](const char* what) {
    return [&, what](std::exception_ptr e) {
      logx::PrintTaskFailure(e, fmt::format("agent: {} ended", what));
      if (--running == 0) signals.cancel();
    };
  };
  boost::asio::co_spawn(io, consumer.Run(), ended("consumer"));
  boost::asio::co_spawn(io, reporter.Run(), ended("reporter"));
  boost::asio::co_spawn(io, janitor.Run(), ended("janitor"));
  if (renewing) boost::asio::co_spawn(io, renewals(env, renewalTimer, stopping), ended("renewals"));
  std::string types;
  for (const auto& t : registry.Types()) types += (types.empty() ? "" : ", ") + t;
  logx::Printf("agent: node {} started; jobs: {}", cfg->NodeID, types.empty() ? "none" : types);
  io.run();
  logx::Printf("agent: stopped");
  return 0;
}
