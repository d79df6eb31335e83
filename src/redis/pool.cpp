#include "redis/pool.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <string>

#include "core/log.h"
#include "redis/errors.h"

namespace redis::detail {
namespace {

namespace asio = boost::asio;

// Runs fn when the scope is left without Dismiss(): a coroutine frame that
// is destroyed while suspended (its io_context going away) must not keep a
// place in the pool.
template <class F>
class OnUnwind {
 public:
  explicit OnUnwind(F fn) : fn_(std::move(fn)) {}
  ~OnUnwind() {
    if (armed_) fn_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace

struct Pool::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;      // used only on the waiter's executor
  bool done = false;             // guarded by the pool's mutex, as is conn
  std::unique_ptr<Parked> conn;  // handed over; null once done means "dial in my place"
};

Lease::~Lease() {
  if (conn_) pool_->Return(std::move(conn_));
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::unique_ptr<Parked> p;
  if (conn->Reusable()) p = conn->Park();
  conn.reset();  // closes the socket unless it was parked
  if (p) {
    p->last_used = Clock::now();
    giveBack(std::move(p));
  } else {
    releaseSlot();
  }
}

void Pool::giveBack(std::unique_ptr<Parked> p) {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      idle_.push_back(std::move(p));
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->conn = std::move(p);
    w->done = true;
  }
  wake(w);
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
         idle_.front()->last_used + s_.idle_timeout <= now) {
    expired.push_back(std::move(idle_.front()));
    idle_.pop_front();
    --open_;
  }
}

void Pool::abandon(const std::shared_ptr<Waiter>& w) {
  std::unique_ptr<Parked> p;
  {
    std::lock_guard lk(mu_);
    if (!w->done) {
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
      return;
    }
    p = std::move(w->conn);
  }
  if (p) {
    giveBack(std::move(p));
  } else {
    releaseSlot();
  }
}

asio::awaitable<core::Result<Lease>> Pool::Get(bool fresh) {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::unique_ptr<Parked> parked;
    std::shared_ptr<Waiter> w;
    bool dialNew = false;
    std::vector<std::unique_ptr<Parked>> expired;  // closed once the lock is released
    {
      std::lock_guard lk(mu_);
      reapLocked(expired, Clock::now());
      bool room = open_ < s_.pool_size;
      if (!idle_.empty() && !(fresh && room)) {
        parked = std::move(idle_.back());
        idle_.pop_back();
      } else if (room) {
        ++open_;
        dialNew = true;
      } else {
        // The deadline is set before anyone can wake the waiter, so that a
        // wake-up arriving early is not undone.
        w = std::make_shared<Waiter>(ex);
        w->timer.expires_after(s_.pool_timeout);
        waiters_.push_back(w);
      }
    }
    expired.clear();

    if (w) {
      OnUnwind guard([&] { abandon(w); });
      co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
      guard.Dismiss();
      bool timedOut = false;
      {
        std::lock_guard lk(mu_);
        if (w->done) {
          parked = std::move(w->conn);
        } else {
          waiters_.erase(std::find(waiters_.begin(), waiters_.end(), w));
          timedOut = true;
        }
      }
      if (timedOut) co_return core::Fail(std::string(kErrPoolTimeout), kErrPoolTimeout);
      dialNew = !parked;  // a connection was closed: its place is ours
    }

    if (dialNew) {
      auto r = co_await dial();
      co_return r;
    }
    if (!StillOpen(parked->fd)) {
      parked.reset();
      releaseSlot();
      continue;
    }
    replenish(ex);
    co_return Lease(self, std::make_unique<Conn>(ex, std::move(parked)));
  }
}

PoolStats Pool::Stats() {
  std::lock_guard lk(mu_);
  return PoolStats{open_, static_cast<int64_t>(idle_.size()),
                   static_cast<int64_t>(waiters_.size())};
}

asio::awaitable<core::Result<Lease>> Pool::dial() {
  OnUnwind guard([this] { releaseSlot(); });
  auto c = co_await Dial(s_);
  guard.Dismiss();
  if (!c) {
    releaseSlot();
    co_return std::unexpected(std::move(c.error()));
  }
  replenish(co_await asio::this_coro::executor);
  co_return Lease(shared_from_this(), std::move(*c));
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
    asio::co_spawn(ex, dialIdle(), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logx::Printf("redis: opening an idle connection: {}", x.what());
      }
    });
  }
}

asio::awaitable<void> Pool::dialIdle() {
  auto self = shared_from_this();
  OnUnwind guard([this] {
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
  std::unique_ptr<Parked> p;
  if (c) p = (*c)->Park();
  if (p) {
    p->last_used = Clock::now();
    giveBack(std::move(p));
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
