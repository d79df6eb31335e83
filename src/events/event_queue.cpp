#include "events/event_queue.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.h"

namespace events {

namespace asio = boost::asio;

std::string NewQueueEventID() {
  int64_t first = core::Time::Now().UnixNano();
  int64_t second = core::Time::Now().UnixNano() % 10000;
  return fmt::format("evt_{}_{}", first, second);
}

EventQueue::EventQueue(asio::any_io_executor ex, size_t capacity, RedisAdapter* overflow)
    : ch_(std::move(ex), capacity), overflow_(overflow) {}

asio::awaitable<core::Status> EventQueue::Enqueue(Event e) {
  if (e.Type.empty()) co_return core::Fail("event type required");
  if (e.ID.empty()) e.ID = NewQueueEventID();
  if (e.Timestamp.IsZero()) e.Timestamp = core::Time::Now();

  if (!intakeStopped_.load()) {
    // Counted before it is sent, so that a reader never sees the count
    // below what the buffer holds. try_send leaves the event untouched
    // when it does not take it.
    size_.fetch_add(1);
    if (ch_.try_send(boost::system::error_code{}, std::move(e))) co_return core::Status{};
    size_.fetch_sub(1);
  }
  co_return co_await overflow(e);
}

asio::awaitable<core::Status> EventQueue::overflow(Event& e) {
  if (overflow_ == nullptr) co_return core::Fail("queue full and no Redis fallback");
  EventType type = e.Type;
  auto st = co_await overflow_->PushEvent(type, e);
  if (!st) {
    logx::Printf("Failed to overflow event to Redis: {}", st.error().text);
    co_return core::FailWrap("queue overflow: ", st.error());
  }
  logx::Printf("Event overflowed to Redis: type={} priority={}", type, e.Priority);
  co_return core::Status{};
}

bool EventQueue::takeOne(Event& out) {
  bool got = false;
  ch_.try_receive([&](boost::system::error_code ec, Event e) {
    if (ec) return;
    out = std::move(e);
    got = true;
  });
  if (got) size_.fetch_sub(1);
  return got;
}

size_t EventQueue::Size() const {
  int64_t n = size_.load();
  return n > 0 ? static_cast<size_t>(n) : 0;
}

asio::awaitable<std::optional<Event>> EventQueue::DequeueBlocking(core::Duration timeout) {
  Event first;
  if (takeOne(first)) co_return std::move(first);
  if (!ch_.is_open()) co_return std::nullopt;

  // The timer cancels the pending receive through its slot rather than by
  // racing it: a receive that already took an event completes with it, so
  // no event is taken off the buffer and then dropped.
  auto ex = co_await asio::this_coro::executor;
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::steady_timer timer(ex, timeout);
  timer.async_wait([signal](boost::system::error_code ec) {
    if (!ec) signal->emit(asio::cancellation_type::terminal);
  });
  auto [ec, ev] = co_await ch_.async_receive(
      asio::bind_cancellation_slot(signal->slot(), asio::as_tuple(asio::use_awaitable)));
  timer.cancel();
  if (ec) co_return std::nullopt;
  size_.fetch_sub(1);
  co_return std::move(ev);
}

asio::awaitable<EventQueue::MoveResult> EventQueue::MoveToOverflow(core::Duration deadline) {
  MoveResult r;
  auto until = std::chrono::steady_clock::now() + deadline;
  Event e;
  while (std::chrono::steady_clock::now() < until && takeOne(e)) {
    if (co_await overflow(e)) {
      ++r.moved;
    } else {
      ++r.failed;
    }
  }
  r.failed += Size();
  co_return r;
}

void EventQueue::Close() { ch_.close(); }

}  // namespace events
