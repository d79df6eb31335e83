#pragma once
// The connection pool: at most pool_size connections, dialled when needed,
// shared by every io_context thread. Idle connections are parked (bare
// descriptors) and attached to the executor of whichever coroutine leases
// them; a coroutine that finds the pool exhausted waits its turn up to the
// pool time-out.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.h"
#include "redis/connection.h"
#include "redis/options.h"
#include "redis/pool_stats.h"

namespace redis::detail {

class Pool;

// A leased connection. Going out of scope hands it back: to the idle list
// when it is still in step with Redis, otherwise it is closed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Settings s) : s_(std::move(s)) {}

  // A connection on the calling coroutine's executor. `fresh` asks for a
  // newly dialled one while the pool has room (a retry after a failure).
  boost::asio::awaitable<core::Result<Lease>> Get(bool fresh);

  void Return(std::unique_ptr<Conn> conn);

  PoolStats Stats();

 private:
  struct Waiter;
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<core::Result<Lease>> dial();
  // Hands a parked connection to the first waiter or to the idle list.
  void giveBack(std::unique_ptr<Parked> p);
  // Frees the place of a closed or never-opened connection: a waiter may
  // dial in its stead.
  void releaseSlot();
  // Closes (via `expired`) idle connections unused for idle_timeout, keeping
  // min_idle_conns.
  void reapLocked(std::vector<std::unique_ptr<Parked>>& expired, Clock::time_point now);
  void replenish(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> dialIdle();
  void abandon(const std::shared_ptr<Waiter>& w);
  static void wake(const std::shared_ptr<Waiter>& w);

  const Settings s_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Parked>> idle_;  // oldest first; leases take the newest
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int64_t open_ = 0;          // idle + leased + being dialled
  int64_t replenishing_ = 0;  // dials under way to keep min_idle_conns
};

}  // namespace redis::detail
