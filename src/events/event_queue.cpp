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

  // try_send leaves the event untouched when it does not take it.
  if (ch_.try_send(boost::system::error_code{}, std::move(e))) co_return core::Status{};

  if (overflow_ == nullptr) co_return core::Fail("queue full and no Redis fallback");
  EventType type = e.Type;
  auto st = co_await overflow_->PushEvent(type, e);
  if (!st) {
    logx::Printf("Failed to overflow event to Redis: {}", st.error().text);
    co_return core::FailWrap("queue overflow: ", st.error());
  }
  logx::Printf("Event overflowed to Redis: type={} priority={}", logx::Escaped(type), e.Priority);
  co_return core::Status{};
}

asio::awaitable<std::optional<Event>> EventQueue::DequeueBlocking(core::Duration timeout) {
  std::optional<Event> out;
  if (ch_.try_receive([&out](boost::system::error_code ec, Event e) {
        if (!ec) out = std::move(e);
      })) {
    co_return out;
  }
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
  co_return std::move(ev);
}

void EventQueue::Close() { ch_.close(); }

}  // namespace events
