/*
 * Copies the configured Redis values into Options, resolves those into the Settings that
 * connections and the pool run on, and computes the pause between retries.
 */
#include "redis/options.h"

#include <algorithm>
#include <chrono>

#include "core/os.h"

namespace redis {

Options FromConfig(const config::RedisConfig& r) {
  Options o;
  if (!r.Host.empty()) o.host = r.Host;
  if (!r.Port.empty()) o.port = r.Port;
  o.password = r.Password;
  o.db = r.DB;
  o.pool_size = r.PoolSize;
  o.min_idle_conns = r.MinIdleConns;
  o.max_retries = r.MaxRetries;
  o.dial_timeout = r.DialTimeout;
  o.read_timeout = r.ReadTimeout;
  o.write_timeout = r.WriteTimeout;
  o.pool_timeout = r.PoolTimeout;
  o.idle_timeout = r.IdleTimeout;
  return o;
}

namespace detail {
namespace {

using namespace std::chrono_literals;

// Zero and negative durations both take the default.
core::Duration orDefault(core::Duration d, core::Duration def) { return d > 0ns ? d : def; }

}  // namespace

Settings Resolve(const Options& o) {
  Settings s;
  s.host = o.host.empty() ? "127.0.0.1" : o.host;
  s.port = o.port.empty() ? "6379" : o.port;
  s.password = o.password;
  s.db = o.db;

  const int64_t threads = static_cast<int64_t>(core::UsableCPUs());
  s.pool_size = o.pool_size > 0 ? o.pool_size : 10 * threads;
  // Needs the resolved pool_size as its upper bound, so the idle minimum cannot exceed the pool.
  s.min_idle_conns = std::clamp<int64_t>(o.min_idle_conns, 0, s.pool_size);
  // So -1 gives no retries, 0 gives 3, and 5 stays 5.
  if (o.max_retries < 0) {
    s.max_retries = 0;
  } else {
    s.max_retries = o.max_retries == 0 ? 3 : o.max_retries;
  }

  s.dial_timeout = orDefault(o.dial_timeout, 5s);
  s.read_timeout = orDefault(o.read_timeout, 3s);
  s.write_timeout = orDefault(o.write_timeout, 3s);
  // Builds on the resolved read time-out: 10s there gives 11s here.
  s.pool_timeout = orDefault(o.pool_timeout, s.read_timeout + 1s);
  s.idle_timeout = orDefault(o.idle_timeout, 5min);
  return s;
}

core::Duration RetryBackoff(int64_t attempt) {
  if (attempt <= 1) return 8ms;
  if (attempt > 7) return 512ms;
  // Attempt 3 waits 8ms * 4 = 32ms and attempt 7 waits 8ms * 64 = 512ms; the check above also
  // keeps the shift small.
  return 8ms * (int64_t{1} << (attempt - 1));
}

}  // namespace detail
}  // namespace redis
