#pragma once

#include <cstdint>

namespace redis {

// A snapshot of the connection pool, for health reports and tests.
struct PoolStats {
  int64_t open = 0;     // counted against pool_size: idle, leased and being dialled
  int64_t idle = 0;     // parked, ready for the next caller
  int64_t waiting = 0;  // callers waiting for a connection
};

}  // namespace redis
