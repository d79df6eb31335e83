#pragma once
// The engine of the event system: handlers per event type and a fixed pool
// of worker coroutines that take events off the queue and pass each to the
// handlers of its type, in registration order. A failing handler is logged
// and the next one still runs; nothing reaches the publisher, which has long
// returned by then.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event_handler.h"
#include "events/event_queue.h"

namespace events {

class EventBus {
 public:
  using Subscriber = std::function<boost::asio::awaitable<core::Status>(const Event&)>;
  // Returns the event to pass on (possibly a changed copy) or an error;
  // nullopt ends the chain with "middleware returned nil event".
  using Middleware = std::function<core::Result<std::optional<Event>>(const Event&)>;

  explicit EventBus(EventQueue& queue) : queue_(queue) {}

  // Adds the handler to every known type it accepts. Registration happens
  // before Start. The handler must outlive the bus.
  core::Status RegisterHandler(EventHandler* handler);
  void Subscribe(const EventType& type, Subscriber fn);
  void Use(Middleware mw);

  // Enqueues the event; "failed to publish event: <cause>" when the queue
  // refuses it.
  boost::asio::awaitable<core::Status> Publish(Event e);

  // Starts n workers (at least one) on the executor; each logs an escaped
  // exception through its completion handler.
  void Start(int n, boost::asio::any_io_executor ex);
  // Lets the workers end within their next wake-up, each after the event
  // in its hands (EventSystem::Shutdown).
  void Stop() { stopped_.store(true); }
  int RunningWorkers() const { return running_.load(); }

  // One event through the middlewares, handlers and subscribers of its type.
  boost::asio::awaitable<void> Process(Event e);

 private:
  boost::asio::awaitable<void> worker(int k);

  EventQueue& queue_;
  mutable std::shared_mutex handlersMu_;
  std::map<EventType, std::vector<EventHandler*>> handlers_;
  mutable std::shared_mutex subscribersMu_;
  std::map<EventType, std::vector<std::shared_ptr<Subscriber>>> subscribers_;
  std::vector<Middleware> middlewares_;
  std::atomic<bool> stopped_{false};
  std::atomic<int> running_{0};
};

// A second registry of handlers per type, filled at start-up; nothing reads
// it besides its log lines.
class EventRouter {
 public:
  core::Status RegisterRoute(EventHandler* handler, const std::vector<EventType>& types);

 private:
  std::shared_mutex mu_;
  std::map<EventType, std::vector<EventHandler*>> routes_;
};

}  // namespace events
