#pragma once
// The in-memory event queue of the event system: a bounded buffer that a
// publisher fills without ever waiting and the bus's workers drain. When the
// buffer is full the event goes to the Redis overflow store instead (lists
// "events:" + type); nothing reads those lists back.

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
  void Close();
  bool Closed() const { return !ch_.is_open(); }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Event)>;
  Channel ch_;
  RedisAdapter* overflow_;
};

}  // namespace events
