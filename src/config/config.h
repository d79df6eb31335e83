#pragma once
// Connection settings read from the configuration file at start. Every field
// starts empty or zero: there are no built-in defaults, and a zero Redis count
// or duration leaves the Redis client at its own default.

#include <cstdint>
#include <string>

#include "core/duration.h"

namespace config {

struct DatabaseConfig {
  std::string Type;
  std::string URL;

  friend bool operator==(const DatabaseConfig&, const DatabaseConfig&) = default;
};

struct RedisConfig {
  std::string Host;
  std::string Port;  // kept as text; joined with Host into the address
  std::string Password;
  int64_t DB = 0;
  int64_t PoolSize = 0;
  int64_t MinIdleConns = 0;
  int64_t MaxRetries = 0;
  core::Duration DialTimeout{};
  core::Duration ReadTimeout{};
  core::Duration WriteTimeout{};
  core::Duration PoolTimeout{};
  core::Duration IdleTimeout{};
  // The last five are stored for the operator's reference only: the queue
  // and event names are fixed at start-up.
  std::string MetricsChannel;
  std::string QueueKey;
  std::string CacheKeyPrefix;
  int64_t BatchSize = 0;
  core::Duration FlushInterval{};

  friend bool operator==(const RedisConfig&, const RedisConfig&) = default;
};

struct Config {
  DatabaseConfig Database;
  RedisConfig Redis;

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace config
