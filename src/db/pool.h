#pragma once
// The PostgreSQL pool: libpq in non-blocking mode, driven by Asio
// coroutines. The pool is shared by every I/O thread; a connection serves
// one coroutine at a time, and its socket waits run on the executor of the
// coroutine that leased it.
//
//   auto rows = co_await pool.Query("SELECT id FROM sites WHERE owner_id = $1::uuid", owner);
//
// Every call has a deadline (query_timeout, 30 s by default); on time-out the
// statement is cancelled on the server, the connection is dropped and the
// call fails with "timeout: ..." (kind Unavailable). Errors from the server
// read `ERROR: <message> (SQLSTATE <code>)` and carry the code in
// core::Error::sqlState (the constraint they name in constraint), with a kind by its class (23505 Conflict, 22xxx
// Invalid, 08xxx and 57xxx Unavailable).
//
// This file is the pool (leases, sizing, the queue of waiters) and the
// statement API; one connection is db/connection.h, running a statement on
// it db/statement.h.

#include <array>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "db/conninfo.h"
#include "db/param.h"
#include "db/rows.h"

namespace db {

class Pool;

namespace detail {
struct Conn;
struct ConnClose {  // closes the connection for good
  void operator()(Conn* c) const;
};
using ConnPtr = std::unique_ptr<Conn, ConnClose>;
struct Waiter;

// A connection taken from the pool; it goes back (or, when it is no longer
// sound, is closed and its slot freed) when the lease ends, on every path.
class Lease {
 public:
  Lease() = default;
  Lease(std::shared_ptr<Pool> pool, ConnPtr conn) : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& o) noexcept;
  ~Lease();

  Conn* get() const { return conn_.get(); }
  explicit operator bool() const { return conn_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<Pool> pool_;
  ConnPtr conn_;
};
}  // namespace detail

// The statement calls shared by Pool and Tx: arguments of any type that
// Param takes, bound as $1, $2, ... The arguments are turned into Params
// before the (lazily started) coroutine runs, so temporaries passed here
// need not outlive the call.
template <class Self>
class Statements {
 public:
  template <class... A>
  boost::asio::awaitable<core::Result<Rows>> Query(std::string_view sql, const A&... args) {
    return queryN(sql, std::array<Param, sizeof...(A)>{Param(args)...});
  }
  // No row: an error with identity core::kErrNoRows.
  template <class... A>
  boost::asio::awaitable<core::Result<Row>> QueryRow(std::string_view sql, const A&... args) {
    return queryRowN(sql, std::array<Param, sizeof...(A)>{Param(args)...});
  }
  // Rows affected.
  template <class... A>
  boost::asio::awaitable<core::Result<int64_t>> Exec(std::string_view sql, const A&... args) {
    return execN(sql, std::array<Param, sizeof...(A)>{Param(args)...});
  }

  // The first row; no row: an error with identity core::kErrNoRows.
  boost::asio::awaitable<core::Result<Row>> QueryRowParams(std::string_view sql,
                                                           std::span<const Param> params) {
    auto rows = co_await self().QueryParams(sql, params);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    if (rows->empty()) co_return core::Fail(std::string(core::kErrNoRows), core::kErrNoRows, core::ErrorKind::NotFound);
    co_return (*rows)[0];
  }
  // Rows affected.
  boost::asio::awaitable<core::Result<int64_t>> ExecParams(std::string_view sql,
                                                           std::span<const Param> params) {
    auto rows = co_await self().QueryParams(sql, params);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    co_return rows->Affected();
  }

 private:
  Self& self() { return static_cast<Self&>(*this); }

  template <size_t N>
  boost::asio::awaitable<core::Result<Rows>> queryN(std::string_view sql, std::array<Param, N> p) {
    co_return co_await self().QueryParams(sql, p);
  }
  template <size_t N>
  boost::asio::awaitable<core::Result<Row>> queryRowN(std::string_view sql, std::array<Param, N> p) {
    co_return co_await QueryRowParams(sql, p);
  }
  template <size_t N>
  boost::asio::awaitable<core::Result<int64_t>> execN(std::string_view sql, std::array<Param, N> p) {
    co_return co_await ExecParams(sql, p);
  }
};

// A transaction on one leased connection. Commit must be awaited; a Tx that
// goes away without Commit or Rollback hands its connection back with a
// ROLLBACK sent at once (so its locks go at once), and the connection is
// leased again only after that ROLLBACK has been answered.
class Tx : public Statements<Tx> {
 public:
  Tx() = default;
  Tx(Tx&&) noexcept = default;
  Tx& operator=(Tx&&) noexcept = default;

  boost::asio::awaitable<core::Result<Rows>> QueryParams(std::string_view sql, std::span<const Param> params);

  boost::asio::awaitable<core::Status> Commit();
  // Ends the transaction now; the connection goes back to the pool.
  boost::asio::awaitable<core::Status> Rollback();

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, detail::Lease lease) : pool_(std::move(pool)), lease_(std::move(lease)) {}
  boost::asio::awaitable<core::Status> finish(std::string_view sql);

  std::shared_ptr<Pool> pool_;
  detail::Lease lease_;
};

struct PoolOptions {
  int max_conns = 0;                  // 0: pool_max_conns from the string, else max(4, CPUs the process may use)
  core::Duration connect_timeout{};   // 0: connect_timeout from the string, else 5 s
  core::Duration query_timeout{};     // 0: 30 s
  core::Duration pool_timeout{};      // wait for a free connection; 0: the query timeout
};

class Pool : public Statements<Pool>, public std::enable_shared_from_this<Pool> {
 public:
  // Parses the connection string; does not connect. Connections are opened
  // on first use.
  static core::Result<std::shared_ptr<Pool>> Create(std::string conninfo, PoolOptions opts = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  boost::asio::awaitable<core::Result<Rows>> QueryParams(std::string_view sql, std::span<const Param> params);

  boost::asio::awaitable<core::Result<Tx>> Begin();
  boost::asio::awaitable<core::Status> Ping();

  int MaxConns() const { return max_conns_; }
  // Connections open or being opened right now (for tests and metrics).
  int OpenConns() const;

 private:
  friend class Tx;
  friend class detail::Lease;
  Pool(ConnInfo info, int max_conns, PoolOptions opts);

  // A connection ready for a statement on the caller's executor.
  boost::asio::awaitable<core::Result<detail::Lease>> acquire();
  // The first step of acquire: the most recently used idle connection
  // (into `conn`), else a free slot, else a place in the queue of waiters
  // (returned).
  std::shared_ptr<detail::Waiter> takeIdleOrSlot(const boost::asio::any_io_executor& ex, detail::ConnPtr& conn);
  // Waits in the queue, within the pool time-out, for a connection or (null)
  // a slot to open one in.
  boost::asio::awaitable<core::Result<detail::ConnPtr>> waitForGrant(std::shared_ptr<detail::Waiter> w,
                                                                     boost::asio::any_io_executor ex);
  boost::asio::awaitable<core::Result<Rows>> run(detail::Lease& lease, std::string_view sql,
                                                 std::span<const Param> params);
  // Takes back a leased connection: a sound one goes to the longest waiter
  // or the idle list; a broken one is closed and its slot passed on.
  void release(detail::ConnPtr conn);
  // Passes on the slot of a connection that was closed or never opened.
  void releaseSlot();

  ConnInfo info_;
  int max_conns_;
  core::Duration connect_timeout_;
  core::Duration query_timeout_;
  core::Duration pool_timeout_;

  mutable std::mutex mu_;
  std::vector<detail::ConnPtr> idle_;
  std::deque<std::shared_ptr<detail::Waiter>> waiters_;
  int open_ = 0;  // idle + leased + being opened
};

}  // namespace db
