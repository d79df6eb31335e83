#pragma once
// Connection settings of the Redis client. Every count and duration left at
// zero takes the client's own default; Resolve turns the operator's values
// into the settings the pool and connections actually use.

#include <cstdint>
#include <string>

#include "config/config.h"
#include "core/duration.h"

namespace redis {

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "6379";
  std::string password;  // sent with AUTH on every new connection when not empty
  int64_t db = 0;        // sent with SELECT on every new connection when not zero

  int64_t pool_size = 0;       // default: 10 per hardware thread
  int64_t min_idle_conns = 0;  // default: none kept open ahead of need
  int64_t max_retries = 0;     // default 3; negative means no retry

  core::Duration dial_timeout{};   // default 5s
  core::Duration read_timeout{};   // default 3s
  core::Duration write_timeout{};  // default 3s
  core::Duration pool_timeout{};   // default: read timeout + 1s
  core::Duration idle_timeout{};   // default 5m
};

// The options of the configuration's [redis] values, each as configured
// (max_retries too), except host and port, which are taken only when set:
// an empty one keeps the default above (the one Resolve would give it).
Options FromConfig(const config::RedisConfig& r);

namespace detail {

// Options with every default filled in; all durations are positive.
struct Settings {
  std::string host, port, password;
  int64_t db = 0;
  int64_t pool_size = 0, min_idle_conns = 0, max_retries = 0;
  core::Duration dial_timeout{}, read_timeout{}, write_timeout{}, pool_timeout{}, idle_timeout{};
};

// A negative duration counts as unset: every exchange with Redis keeps a
// deadline. An empty host or port dials the local default.
Settings Resolve(const Options& o);

// Pause before retry number `attempt` (1, 2, ...): 8ms doubling up to 512ms,
// enough for a restarting Redis to open its port again.
core::Duration RetryBackoff(int64_t attempt);

}  // namespace detail
}  // namespace redis
