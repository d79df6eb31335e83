#pragma once
// The connection pool: at most pool_size connections, dialled when needed,
// shared by every io_context thread; a coroutine that finds the pool
// exhausted waits its turn up to the pool time-out.
//
// A connection stays attached to the io_context that used it last (its
// socket registered with that context's reactor), and a lease from the same
// context takes such a connection first: attaching and detaching a socket
// costs three system calls, as many as the command itself. A lease from
// another context gets a detached one (a bare descriptor) or detaches one
// from its old context. An io_context that goes away first has its idle
// connections detached (see Home), so the pool may outlive every context
// that used it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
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

// The pools' bookkeeping inside one execution context, as an Asio service
// of that context: when the context shuts down, the connections still
// attached to it in any pool's idle list are detached before its reactor
// goes away, and none is attached to it again.
class Home : public boost::asio::execution_context::service {
 public:
  using key_type = Home;
  static boost::asio::execution_context::id id;
  explicit Home(boost::asio::execution_context& ctx) : service(ctx) {}

  // The Home of the executor's context.
  static Home& Of(const boost::asio::any_io_executor& ex);

 private:
  friend class Pool;
  void shutdown() override;

  // Lock order: a Home's mutex before a pool's.
  std::mutex mu_;
  bool down_ = false;                       // shutting down: attach nothing more here
  std::vector<std::weak_ptr<Pool>> pools_;  // pools that kept a connection here
};

// An idle connection, or one being handed to a waiter: attached to `home`'s
// context, or parked (a bare descriptor tied to no context).
struct Idle {
  std::unique_ptr<Conn> conn;  // attached
  Home* home = nullptr;        // with conn
  std::unique_ptr<Parked> parked;
  std::chrono::steady_clock::time_point last_used{};

  explicit operator bool() const { return conn || parked; }
};

// A leased connection. Going out of scope hands it back: to the idle list
// when it is still in step with Redis, otherwise it is closed.
class Lease {
 public:
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, Home* home)
      : pool_(std::move(pool)), conn_(std::move(conn)), home_(home) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn* operator->() const { return conn_.get(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  Home* home_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(Settings s) : s_(std::move(s)) {}

  // A connection on the calling coroutine's executor. `fresh` asks for a
  // newly dialled one while the pool has room (a retry after a failure).
  boost::asio::awaitable<core::Result<Lease>> Get(bool fresh);

  // Takes back a connection leased on `home`'s context, from that context.
  void Return(std::unique_ptr<Conn> conn, Home* home);

  PoolStats Stats();

 private:
  friend class Home;
  struct Waiter;
  using Clock = std::chrono::steady_clock;

  boost::asio::awaitable<core::Result<Lease>> dial();
  // Hands an idle connection to the first waiter or to the idle list; an
  // attached one stays attached unless its context is going away or the
  // waiter lives on another one.
  void giveBack(Idle e);
  void giveBackLocked(Idle e, std::shared_ptr<Waiter>& woken);
  // Frees the place of a closed or never-opened connection: a waiter may
  // dial in its stead.
  void releaseSlot();
  // Moves idle connections unused for idle_timeout to `expired` (detached,
  // to be closed), keeping min_idle_conns.
  void reapLocked(std::vector<std::unique_ptr<Parked>>& expired, Clock::time_point now);
  // Detaches every idle connection attached to home (its context shuts down).
  void parkAll(Home* home);
  void replenish(const boost::asio::any_io_executor& ex);
  boost::asio::awaitable<void> dialIdle();
  void abandon(const std::shared_ptr<Waiter>& w);
  static void wake(const std::shared_ptr<Waiter>& w);

  const Settings s_;
  std::mutex mu_;
  std::deque<Idle> idle_;  // oldest first; leases take the newest of their context
  std::deque<std::shared_ptr<Waiter>> waiters_;
  int64_t open_ = 0;          // idle + leased + being dialled
  int64_t replenishing_ = 0;  // dials under way to keep min_idle_conns
};

}  // namespace redis::detail
