#include "events/event_bus.h"

#include <chrono>
#include <exception>
#include <mutex>

#include <boost/asio/co_spawn.hpp>

#include "core/log.h"

namespace events {

namespace asio = boost::asio;

namespace {

// Workers wake this often to see whether the bus was stopped.
constexpr auto kDequeueWait = std::chrono::milliseconds(100);

}  // namespace

core::Status EventBus::RegisterHandler(EventHandler* handler) {
  if (handler == nullptr) return core::Fail("handler cannot be nil");
  std::unique_lock lock(handlersMu_);
  // A handler that accepts none of the known types is stored nowhere and the call still succeeds.
  // Registering one handler twice makes it run twice per event.
  for (const auto& type : KnownEventTypes()) {
    if (!handler->CanHandle(type)) continue;
    handlers_[type].push_back(handler);
    logx::Printf("Handler registered: {} for {}", handler->Name(), type);
  }
  return {};
}

void EventBus::Subscribe(const EventType& type, Subscriber fn) {
  std::unique_lock lock(subscribersMu_);
  // Held by shared_ptr so that Process can copy the list cheaply and keep the callable, with its
  // captures, alive while the coroutine it returned is suspended.
  subscribers_[type].push_back(std::make_shared<Subscriber>(std::move(fn)));
}

void EventBus::Use(Middleware mw) { middlewares_.push_back(std::move(mw)); }

asio::awaitable<core::Status> EventBus::Publish(Event e) {
  auto st = co_await queue_.Enqueue(std::move(e));
  if (!st) co_return core::FailWrap("failed to publish event: ", st.error());
  co_return core::Status{};
}

void EventBus::Start(int n, asio::any_io_executor ex) {
  if (n <= 0) n = 1;
  logx::Printf("Starting event bus with {} workers", n);
  for (int k = 0; k < n; ++k) {
    running_.fetch_add(1);
    asio::co_spawn(ex, worker(k), [this, k](std::exception_ptr e) {
      running_.fetch_sub(1);
      if (e) logx::PrintTaskFailure(e, fmt::format("Event worker {} failed", k));
    });
  }
}

asio::awaitable<void> EventBus::worker(int k) {
  logx::Printf("Event worker {} started", k);
  // The flag is read between events, so an event already taken is finished first. An empty result
  // may be a mere timeout, hence the separate test for a closed queue.
  while (!stopped_.load()) {
    auto ev = co_await queue_.DequeueBlocking(kDequeueWait);
    if (ev) {
      co_await Process(std::move(*ev));
    } else if (queue_.Closed()) {
      break;
    }
  }
  logx::Printf("Event worker {} stopped", k);
}

asio::awaitable<void> EventBus::Process(Event e) {
  const std::string inID = e.ID;
  for (const auto& mw : middlewares_) {
    auto next = mw(e);
    if (!next || !*next) {
      std::string why = next ? "middleware returned nil event" : next.error().text;
      logx::Printf("Middleware error for event {}: {}", inID, why);
      co_return;
    }
    // Each middleware sees the result of the one before. The lists below are looked up by the
    // final Type, so a middleware that changes it also changes who receives the event.
    e = std::move(**next);
  }

  std::vector<EventHandler*> list;
  {
    // The list is copied because the lock must not be held across co_await: the coroutine may
    // resume on another thread, and a shared_mutex has to be released by the thread that locked
    // it.
    std::shared_lock lock(handlersMu_);
    if (auto it = handlers_.find(e.Type); it != handlers_.end()) list = it->second;
  }
  for (EventHandler* h : list) {
    // A handler that throws is a fault of that handler; the others still run.
    core::Status st;
    try {
      st = co_await h->Handle(e);
    } catch (const std::exception& ex) {
      st = core::Fail(ex.what());
    }
    if (!st) logx::Printf("Handler {} error for event {}: {}", h->Name(), e.ID, st.error().text);
  }

  std::vector<std::shared_ptr<Subscriber>> subs;
  {
    std::shared_lock lock(subscribersMu_);
    if (auto it = subscribers_.find(e.Type); it != subscribers_.end()) subs = it->second;
  }
  for (const auto& fn : subs) {
    core::Status st;
    try {
      st = co_await (*fn)(e);
    } catch (const std::exception& ex) {
      st = core::Fail(ex.what());
    }
    if (!st) logx::Printf("Subscriber error for event {}: {}", e.ID, st.error().text);
  }
}

core::Status EventRouter::RegisterRoute(EventHandler* handler, const std::vector<EventType>& types) {
  if (handler == nullptr) return core::Fail("handler cannot be nil");
  if (types.empty()) return core::Fail("at least one event type required");
  std::unique_lock lock(mu_);
  for (const auto& type : types) {
    routes_[type].push_back(handler);
    logx::Printf("Route registered: {} -> {}", type, handler->Name());
  }
  return {};
}

}  // namespace events
