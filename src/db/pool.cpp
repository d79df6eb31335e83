#include "db/pool.h"

#include <algorithm>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <libpq-fe.h>

#include "core/os.h"
#include "db/connection.h"
#include "db/statement.h"

namespace db {

namespace asio = boost::asio;
using boost::system::error_code;

namespace detail {

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> wake;
  // Both under the pool's mutex. granted with a null conn hands over a slot
  // to open a connection in.
  bool granted = false;
  ConnPtr conn;
};

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { reset(); }

void Lease::reset() {
  if (conn_) pool_->release(std::move(conn_));
  pool_.reset();
}

}  // namespace detail

using detail::Conn;
using detail::ConnPtr;

namespace {

constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(5);
constexpr core::Duration kDefaultQueryTimeout = std::chrono::seconds(30);

// Whether an idle connection can serve the next lease: it is still open,
// the ROLLBACK that release() sent for a dropped Tx has been answered, the
// server has not ended the session, and no transaction is open.
asio::awaitable<bool> stillUsable(Conn& conn, core::Duration queryTimeout) {
  bool usable = PQstatus(conn.pg) == CONNECTION_OK;
  if (usable && conn.busy) {  // the ROLLBACK sent by release()
    auto r = co_await detail::finishWithin(conn, queryTimeout);
    usable = r.has_value() && !conn.broken;
  }
  co_return usable && detail::idleSound(conn) && PQtransactionStatus(conn.pg) == PQTRANS_IDLE;
}

}  // namespace

// ---- Pool ----

core::Result<std::shared_ptr<Pool>> Pool::Create(std::string conninfo, PoolOptions opts) {
  auto info = ParseConnInfo(conninfo);
  if (!info) return std::unexpected(info.error());

  // Time stamps come back in UTC so every timestamptz text reads the same
  // way; a TimeZone the string sets itself comes later and wins.
  auto set = [&](std::string_view key, auto&& change) {
    auto it = std::find(info->keywords.begin(), info->keywords.end(), key);
    if (it == info->keywords.end()) {
      info->keywords.emplace_back(key);
      info->values.emplace_back();
      it = info->keywords.end() - 1;
    }
    change(info->values[it - info->keywords.begin()]);
  };
  set("options", [](std::string& v) { v = v.empty() ? "-c TimeZone=UTC" : "-c TimeZone=UTC " + v; });
  set("client_encoding", [](std::string& v) {
    if (v.empty()) v = "UTF8";
  });
  set("fallback_application_name", [](std::string& v) {
    if (v.empty()) v = "quelmarin-server";
  });
  // A database host that vanishes is noticed within about a minute instead
  // of the system's two hours, on statements and on cancel requests alike
  // (PQcancel takes these settings from the connection). Ignored on local
  // sockets; a value the string sets itself stays.
  for (auto [key, value] : {std::pair{"tcp_user_timeout", "30000"}, std::pair{"keepalives_idle", "30"},
                            std::pair{"keepalives_interval", "10"}, std::pair{"keepalives_count", "3"}}) {
    set(key, [value = value](std::string& v) {
      if (v.empty()) v = value;
    });
  }

  int max = opts.max_conns;
  if (max <= 0) max = info->max_conns.value_or(std::max(4, static_cast<int>(core::UsableCPUs())));
  if (opts.connect_timeout <= core::Duration::zero()) {
    opts.connect_timeout = info->connect_timeout.value_or(kDefaultConnectTimeout);
  }
  if (opts.query_timeout <= core::Duration::zero()) opts.query_timeout = kDefaultQueryTimeout;
  if (opts.pool_timeout <= core::Duration::zero()) opts.pool_timeout = opts.query_timeout;
  return std::shared_ptr<Pool>(new Pool(std::move(*info), max, opts));
}

Pool::Pool(ConnInfo info, int max_conns, PoolOptions opts)
    : info_(std::move(info)),
      max_conns_(max_conns),
      connect_timeout_(opts.connect_timeout),
      query_timeout_(opts.query_timeout),
      pool_timeout_(opts.pool_timeout) {}

Pool::~Pool() = default;

int Pool::OpenConns() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Pool::release(ConnPtr conn) {
  if (!conn) return;
  // The connection keeps its watch: the next lease on the same executor
  // (the usual case) uses it as it is.
  if (conn->broken || conn->busy || PQstatus(conn->pg) != CONNECTION_OK) {
    conn.reset();
    releaseSlot();
    return;
  }
  if (PQtransactionStatus(conn->pg) != PQTRANS_IDLE) {
    // A transaction left open (a Tx dropped without Commit) would hold its
    // locks until this connection's next use, which may be far away. Send
    // the ROLLBACK now; the next lease reads its answer before anything else.
    if (PQsendQuery(conn->pg, "ROLLBACK") == 0 || PQflush(conn->pg) < 0) {
      conn.reset();
      releaseSlot();
      return;
    }
    conn->busy = true;
  }
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      idle_.push_back(std::move(conn));
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
  }
  w->wake.try_send(error_code{});
}

void Pool::releaseSlot() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --open_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
  }
  w->wake.try_send(error_code{});
}

std::shared_ptr<detail::Waiter> Pool::takeIdleOrSlot(const asio::any_io_executor& ex, ConnPtr& conn) {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    // One whose socket is watched on the caller's executor already costs no
    // epoll registration; otherwise the most recently used, the least
    // likely to have gone stale.
    auto pick = idle_.end() - 1;
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if ((*it)->watch && (*it)->watch->sock.get_executor() == ex) {
        pick = std::next(it).base();
        break;
      }
    }
    conn = std::move(*pick);
    idle_.erase(pick);
    return nullptr;
  }
  if (open_ < max_conns_) {
    ++open_;
    return nullptr;
  }
  auto w = std::make_shared<detail::Waiter>(ex);
  waiters_.push_back(w);
  return w;
}

asio::awaitable<core::Result<ConnPtr>> Pool::waitForGrant(std::shared_ptr<detail::Waiter> w,
                                                         asio::any_io_executor ex) {
  // Whatever happens to this coroutine, a grant must not be lost and a
  // withdrawn waiter must not stay queued.
  bool taken = false;
  ConnPtr conn;
  core::ScopeGuard withdraw{[&] {
    ConnPtr unused;
    bool slot = false;
    {
      std::lock_guard lock(mu_);
      if (taken) return;
      if (!w->granted) {
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
        return;
      }
      unused = std::move(w->conn);
      slot = !unused;
    }
    if (unused) release(std::move(unused));
    if (slot) releaseSlot();
  }};
  // The timer wakes the waiter the way a grant does; whichever comes first
  // decides, under the mutex, below. Neither path throws.
  asio::steady_timer timer(ex);
  timer.expires_after(pool_timeout_);
  timer.async_wait([w](error_code ec) {
    if (!ec) w->wake.try_send(error_code(asio::error::timed_out));
  });
  (void)co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  {
    std::lock_guard lock(mu_);
    if (w->granted) {
      taken = true;
      conn = std::move(w->conn);
    }
  }
  if (!taken) {
    co_return core::Fail("timeout: no free database connection within " + core::FormatDuration(pool_timeout_), {}, core::ErrorKind::Unavailable);
  }
  co_return conn;  // null: a slot to open a connection in
}

asio::awaitable<core::Result<detail::Lease>> Pool::acquire() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  ConnPtr conn;
  if (auto w = takeIdleOrSlot(ex, conn)) {
    auto granted = co_await waitForGrant(std::move(w), ex);
    if (!granted) co_return std::unexpected(std::move(granted.error()));
    conn = std::move(*granted);
  }

  // From here we own a connection or a slot (a place under max_conns) to
  // open one in.
  core::ScopeGuard slot{[this] { releaseSlot(); }};
  if (conn) {
    if (co_await stillUsable(*conn, query_timeout_)) {
      slot.Dismiss();
      co_return detail::Lease(self, std::move(conn));
    }
    conn.reset();  // closed; its slot is ours to open a new one in
  }
  auto opened = co_await detail::openConnection(info_, connect_timeout_);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  slot.Dismiss();
  co_return detail::Lease(self, std::move(*opened));
}

asio::awaitable<core::Result<Rows>> Pool::run(detail::Lease& lease, std::string_view sql,
                                              std::span<const Param> params) {
  return detail::execute(*lease.get(), sql, params, query_timeout_);
}

asio::awaitable<core::Result<Rows>> Pool::QueryParams(std::string_view sql, std::span<const Param> params) {
  auto lease = co_await acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await run(*lease, sql, params);
}

asio::awaitable<core::Status> Pool::Ping() {
  auto r = co_await QueryParams("SELECT 1", {});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return core::Status{};
}

asio::awaitable<core::Result<Tx>> Pool::Begin() {
  auto lease = co_await acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto r = co_await run(*lease, "BEGIN", {});
  if (!r) co_return core::FailWrap("begin: ", std::move(r.error()));
  co_return Tx(shared_from_this(), std::move(*lease));
}

// ---- Tx ----

asio::awaitable<core::Result<Rows>> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
  if (!lease_) co_return core::Fail("transaction has already ended");
  co_return co_await pool_->run(lease_, sql, params);
}

asio::awaitable<core::Status> Tx::finish(std::string_view sql) {
  if (!lease_) co_return core::Fail("transaction has already ended");
  auto r = co_await pool_->run(lease_, sql, {});
  lease_.reset();  // a connection still inside a transaction is rolled back before reuse
  if (!r) co_return std::unexpected(std::move(r.error()));
  // COMMIT of a transaction that already failed ends it with ROLLBACK and
  // no error; that must not read as success.
  if (sql == "COMMIT" && r->Command() == "ROLLBACK") co_return core::Fail("commit: transaction was rolled back");
  co_return core::Status{};
}

asio::awaitable<core::Status> Tx::Commit() { co_return co_await finish("COMMIT"); }

asio::awaitable<core::Status> Tx::Rollback() { co_return co_await finish("ROLLBACK"); }

}  // namespace db
