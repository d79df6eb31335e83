#include "redis/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/log.h"
#include "core/os.h"
#include "redis/errors.h"

namespace redis::detail {
namespace {

namespace asio = boost::asio;

// A connection handed back less than this long ago is lent again without
// asking the kernel whether Redis has closed it: Redis times idle clients
// out in whole seconds, and one closed in that second by a restart or
// CLIENT KILL fails its command with a transport error, which is retried on
// a new connection. Under load every lease is that recent, and the check
// (a system call) would cost a quarter of a command's.
constexpr std::chrono::milliseconds kRecentlyUsed{1000};

// Detaches an attached connection from its context. The caller makes sure
// that context is still there: it runs on it, or holds the pool's mutex
// while the connection is in the idle list (a context's shutdown takes that
// mutex before it lets its reactor go). False when the socket was closed.
bool detach(Idle& e) {
  if (!e.conn) return static_cast<bool>(e.parked);
  e.parked = e.conn->Park();
  e.conn.reset();
  e.home = nullptr;
  return static_cast<bool>(e.parked);
}

}  // namespace

asio::execution_context::id Home::id;

Home& Home::Of(const asio::any_io_executor& ex) {
  return asio::use_service<Home>(asio::query(ex, asio::execution::context));
}

void Home::shutdown() {
  std::vector<std::shared_ptr<Pool>> pools;  // released after the lock
  std::lock_guard lk(mu_);
  down_ = true;
  for (auto& w : pools_) {
    if (auto p = w.lock()) {
      p->parkAll(this);
      pools.push_back(std::move(p));
    }
  }
  pools_.clear();
}

struct Pool::Waiter {
  Waiter(const asio::any_io_executor& ex, Home* h) : timer(ex), home(h) {}
  asio::steady_timer timer;  // used only on the waiter's executor
  Home* home;                // of the waiter's context
  bool done = false;         // guarded by the pool's mutex, as is conn
  Idle conn;                 // handed over; empty once done means "dial in my place"
};

Lease::~Lease() {
  if (conn_) pool_->Return(std::move(conn_), home_);
}

void Pool::Return(std::unique_ptr<Conn> conn, Home* home) {
  if (!conn->Reusable()) {
    conn.reset();
    releaseSlot();
    return;
  }
  giveBack(Idle{std::move(conn), home, nullptr, Clock::now()});
}

void Pool::giveBack(Idle e) {
  std::shared_ptr<Waiter> w;
  bool handed = false;
  if (e.conn) {
    // Stays attached to its context unless that context is going away.
    Home* home = e.home;
    std::lock_guard hk(home->mu_);
    if (!home->down_) {
      auto self = weak_from_this();
      bool known = std::any_of(home->pools_.begin(), home->pools_.end(), [&](const std::weak_ptr<Pool>& p) {
        return !p.owner_before(self) && !self.owner_before(p);
      });
      if (!known) home->pools_.push_back(self);
      std::lock_guard lk(mu_);
      giveBackLocked(std::move(e), w);
      handed = true;
    } else {
      detach(e);
    }
  }
  if (!handed) {
    if (!e) {  // closed
      releaseSlot();
      return;
    }
    std::lock_guard lk(mu_);
    giveBackLocked(std::move(e), w);
  }
  if (w) wake(w);
}

void Pool::giveBackLocked(Idle e, std::shared_ptr<Waiter>& woken) {
  if (waiters_.empty()) {
    idle_.push_back(std::move(e));
    return;
  }
  woken = std::move(waiters_.front());
  waiters_.pop_front();
  // A waiter on another context gets the bare descriptor; this runs on the
  // connection's own context (or under the mutex that keeps it alive).
  if (e.conn && woken->home != e.home) detach(e);
  woken->conn = std::move(e);  // empty after a failed detach: the waiter dials
  woken->done = true;
}

void Pool::releaseSlot() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      --open_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->done = true;
  }
  wake(w);
}

void Pool::reapLocked(std::vector<std::unique_ptr<Parked>>& expired, Clock::time_point now) {
  while (static_cast<int64_t>(idle_.size()) > s_.min_idle_conns &&
         idle_.front().last_used + s_.idle_timeout <= now) {
    Idle e = std::move(idle_.front());
    idle_.pop_front();
    --open_;
    if (detach(e)) expired.push_back(std::move(e.parked));
  }
}

void Pool::parkAll(Home* home) {
  std::lock_guard lk(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->home != home) {
      ++it;
      continue;
    }
    if (detach(*it)) {
      ++it;
    } else {
      it = idle_.erase(it);
      --open_;
    }
  }
}

void Pool::abandon(const std::shared_ptr<Waiter>& w) {
  Idle e;
  {
    std::lock_guard lk(mu_);
    if (!w->done) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
      return;
    }
    e = std::move(w->conn);
  }
  if (e) {
    giveBack(std::move(e));
  } else {
    releaseSlot();
  }
}

asio::awaitable<core::Result<Lease>> Pool::Get(bool fresh) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  Home* home = &Home::Of(ex);
  for (;;) {
    Idle got;
    std::shared_ptr<Waiter> w;
    bool dialNew = false;
    std::vector<std::unique_ptr<Parked>> expired;  // closed once the lock is released
    const auto now = Clock::now();
    {
      std::lock_guard lk(mu_);
      reapLocked(expired, now);
      bool room = open_ < s_.pool_size;
      if (!idle_.empty() && !(fresh && room)) {
        // The newest connection attached here, else the newest of all.
        auto it = std::find_if(idle_.rbegin(), idle_.rend(), [&](const Idle& e) { return e.home == home; });
        auto pos = it != idle_.rend() ? std::prev(it.base()) : std::prev(idle_.end());
        got = std::move(*pos);
        idle_.erase(pos);
        if (got.conn && got.home != home && !detach(got)) --open_;  // closed: look again
      } else if (room) {
        ++open_;
        dialNew = true;
      } else {
        // The deadline is set before anyone can wake the waiter, so that a
        // wake-up arriving early is not undone.
        w = std::make_shared<Waiter>(ex, home);
        w->timer.expires_after(s_.pool_timeout);
        waiters_.push_back(w);
      }
    }
    expired.clear();

    if (w) {
      core::ScopeGuard guard([&] { abandon(w); });
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      guard.Dismiss();
      bool timedOut = false;
      {
        std::lock_guard lk(mu_);
        if (w->done) {
          got = std::move(w->conn);
        } else {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
          timedOut = true;
        }
      }
      if (timedOut) co_return core::Fail(std::string(kErrPoolTimeout), kErrPoolTimeout);
      dialNew = !got;  // a connection was closed: its place is ours
    } else if (!dialNew && !got) {
      continue;
    }

    if (dialNew) {
      auto r = co_await dial();
      co_return r;
    }
    std::unique_ptr<Conn> conn;
    const bool check = now - got.last_used >= kRecentlyUsed;
    if (got.conn) {
      if (check && !StillOpen(got.conn->NativeHandle())) {
        got.conn.reset();
        releaseSlot();
        continue;
      }
      conn = std::move(got.conn);
    } else {
      if (check && !StillOpen(got.parked->fd)) {
        got.parked.reset();
        releaseSlot();
        continue;
      }
      conn = std::make_unique<Conn>(ex, std::move(got.parked));
    }
    replenish(ex);
    co_return Lease(self, std::move(conn), home);
  }
}

PoolStats Pool::Stats() {
  std::lock_guard lk(mu_);
  return PoolStats{open_, static_cast<int64_t>(idle_.size()),
                   static_cast<int64_t>(waiters_.size())};
}

asio::awaitable<core::Result<Lease>> Pool::dial() {
  core::ScopeGuard guard([this] { releaseSlot(); });
  auto c = co_await Dial(s_);
  guard.Dismiss();
  if (!c) {
    releaseSlot();
    co_return std::unexpected(std::move(c.error()));
  }
  auto ex = co_await asio::this_coro::executor;
  replenish(ex);
  co_return Lease(shared_from_this(), std::move(*c), &Home::Of(ex));
}

void Pool::replenish(const asio::any_io_executor& ex) {
  if (s_.min_idle_conns == 0) return;
  int64_t need = 0;
  {
    std::lock_guard lk(mu_);
    need = std::min(s_.min_idle_conns - static_cast<int64_t>(idle_.size()) - replenishing_,
                    s_.pool_size - open_);
    if (need <= 0) return;
    open_ += need;
    replenishing_ += need;
  }
  for (int64_t i = 0; i < need; ++i) {
    asio::co_spawn(ex, dialIdle(),
                   [](std::exception_ptr e) { logx::PrintTaskFailure(e, "redis: opening an idle connection"); });
  }
}

asio::awaitable<void> Pool::dialIdle() {
  auto self = shared_from_this();
  core::ScopeGuard guard([this] {
    {
      std::lock_guard lk(mu_);
      --replenishing_;
    }
    releaseSlot();
  });
  auto c = co_await Dial(s_);
  guard.Dismiss();
  {
    std::lock_guard lk(mu_);
    --replenishing_;
  }
  if (c && (*c)->Reusable()) {
    Home* home = &Home::Of(co_await asio::this_coro::executor);
    giveBack(Idle{std::move(*c), home, nullptr, Clock::now()});
  } else {
    releaseSlot();
  }
}

// Wakes a waiter from any thread. Setting the expiry in the past cancels a
// wait under way and also ends at once a wait that has not begun yet.
void Pool::wake(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer.get_executor(),
             [w] { w->timer.expires_at(std::chrono::steady_clock::time_point::min()); });
}
}  // namespace redis::detail
