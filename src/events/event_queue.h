#pragma once
// The in-memory event queue of the event system: a bounded buffer that a
// publisher fills without ever waiting and the bus's workers drain. When the
// buffer is full the event goes to the Redis overflow store instead (lists
// "events:" + type); nothing reads those lists back.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "events/event.h"
#include "events/redis_event_adapter.h"

namespace events {

inline constexpr size_t kEventQueueCapacity = 10000;

// "evt_" + Unix time in nanoseconds + "_" + a second reading modulo 10000.
std::string NewQueueEventID();

class EventQueue {
 public:
  // `overflow` may be null (no Redis fallback); it must outlive the queue.
  EventQueue(boost::asio::any_io_executor ex, size_t capacity, RedisAdapter* overflow);

  // Fills an empty id and a zero timestamp, then puts the event into the
  // buffer without waiting; a full buffer pushes it to the overflow store.
  boost::asio::awaitable<core::Status> Enqueue(Event e);

  // The next event, or nullopt when none came within the timeout or the
  // queue was closed.
  boost::asio::awaitable<std::optional<Event>> DequeueBlocking(core::Duration timeout);

  // Wakes every waiting reader; later enqueues go to the overflow store.
  // Events still in the buffer are dropped with it: to end without losing
  // any, use StopIntake and MoveToOverflow.
  void Close();
  bool Closed() const { return !ch_.is_open(); }

  // Later enqueues go straight to the overflow store; what the buffer holds
  // stays there for the readers.
  void StopIntake() { intakeStopped_.store(true); }
  // Events in the buffer (a reading taken while others enqueue or dequeue).
  size_t Size() const;
  // Takes every event still in the buffer and pushes it to the overflow
  // store, one after the other, until the buffer is empty or the deadline
  // has passed. Returns how many were moved and how many could not be
  // (each failure is logged; events left in the buffer at the deadline
  // count as not moved).
  struct MoveResult {
    size_t moved = 0;
    size_t failed = 0;
  };
  boost::asio::awaitable<MoveResult> MoveToOverflow(core::Duration deadline);

 private:
  boost::asio::awaitable<core::Status> overflow(Event& e);
  bool takeOne(Event& out);

  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
  Channel ch_;
  RedisAdapter* overflow_;
  std::atomic<bool> intakeStopped_{false};
  std::atomic<int64_t> size_{0};
};

}  // namespace events
