// The agent side of the server: checking a node's key on every agent request,
// and queueing a job envelope in Redis.
//
// ValidateAgent runs against a table of 50 registered nodes with keys as
// GenerateAgentKey makes them. The PushEvent benchmark needs a Redis and is
// configured by environment variables (bench/agent.sh sets them):
//   QM_BENCH_REDIS_PORT  port on 127.0.0.1; without it the benchmark is skipped
//   QM_BENCH_REQUESTS    pushes per run (default 100000)
//   QM_BENCH_CLIENTS     concurrent pushes, and connections in the pool (default 50)
// One run is QM_BENCH_REQUESTS pushes made by QM_BENCH_CLIENTS coroutines on
// one I/O thread, each pushing its next envelope as soon as the previous one
// is acknowledged; items_per_second is pushes per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "core/uuid.h"
#include "events/redis_event_adapter.h"
#include "redis/client.h"
#include "services/agent_service.h"

namespace {

namespace asio = boost::asio;

struct AgentTable {
  services::AgentService svc;
  std::vector<std::string> ids;
  std::vector<std::string> keys;

  AgentTable() {
    for (int i = 0; i < 50; ++i) {
      ids.push_back(core::NewUUID());
      keys.push_back(services::GenerateAgentKey());
      svc.RegisterNode(ids.back(), services::DigestKey(keys.back()));
    }
  }
};

AgentTable& table() {
  static AgentTable t;
  return t;
}

// The accepted path: lookup under the read lock, SHA-256 of the key, compare.
void BM_ValidateAgent(benchmark::State& state) {
  auto& t = table();
  size_t i = static_cast<size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    size_t n = i++ % t.ids.size();
    bool ok = t.svc.ValidateAgent(t.ids[n], t.keys[n]);
    if (!ok) state.SkipWithError("valid key refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateAgent)->ThreadRange(1, 2)->UseRealTime();

// A well-formed key of another node: the same work, and refused.
void BM_ValidateAgentWrongKey(benchmark::State& state) {
  auto& t = table();
  size_t i = 0;
  for (auto _ : state) {
    size_t n = i++ % t.ids.size();
    bool ok = t.svc.ValidateAgent(t.ids[n], t.keys[(n + 1) % t.keys.size()]);
    if (ok) state.SkipWithError("wrong key accepted");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateAgentWrongKey);

int64_t envInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoll(v) : def;
}

// A provisioning job as the user service queues it.
events::Event provisioningJob() {
  events::Event e = events::NewAgentJob("user.provisioning.requested", "api-server",
                                        events::PriorityNormal);
  std::string user = core::NewUUID();
  e.NodeID = core::NewUUID();
  e.UserID = user;
  e.Payload = boost::json::object{{"task_id", core::NewUUID()}, {"user_id", user}};
  e.Metadata = boost::json::object{{"service", "user-service"}, {"action", "create_user_provisioning"}};
  return e;
}

// Pushes `total` copies of the job with `clients` coroutines; returns the
// number of failed pushes.
int64_t pushAll(asio::io_context& ioc, events::RedisEventAdapter& adapter, const events::Event& job,
                int64_t total, int64_t clients) {
  int64_t next = 0, failed = 0;
  auto worker = [&]() -> asio::awaitable<void> {
    while (next < total) {
      ++next;
      if (auto st = co_await adapter.PushEvent(job.Type, job); !st) ++failed;
    }
  };
  for (int64_t c = 0; c < clients; ++c) asio::co_spawn(ioc, worker, asio::detached);
  ioc.run();
  ioc.restart();
  return failed;
}

void BM_PushEvent(benchmark::State& state) {
  const int64_t port = envInt("QM_BENCH_REDIS_PORT", 0);
  if (port <= 0) {
    state.SkipWithError("QM_BENCH_REDIS_PORT not set");
    return;
  }
  const int64_t total = envInt("QM_BENCH_REQUESTS", 100000);
  const int64_t clients = envInt("QM_BENCH_CLIENTS", 50);

  redis::Options o;
  o.host = "127.0.0.1";
  o.port = std::to_string(port);
  o.pool_size = clients;
  auto client = redis::Client::Create(o);
  events::RedisEventAdapter adapter(client, events::RedisEventConfig{});
  events::Event job = provisioningJob();
  state.counters["envelope_bytes"] = static_cast<double>(events::Marshal(job).size());

  asio::io_context ioc(1);
  // Dial the pool's connections before the clock runs.
  if (pushAll(ioc, adapter, job, clients, clients) != 0) {
    state.SkipWithError("PushEvent failed (warm-up)");
    return;
  }
  for (auto _ : state) {
    if (pushAll(ioc, adapter, job, total, clients) != 0) state.SkipWithError("PushEvent failed");
  }
  state.SetItemsProcessed(state.iterations() * total);
  asio::co_spawn(ioc, adapter.ClearQueue(job.Type), asio::detached);
  ioc.run();
}
BENCHMARK(BM_PushEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
