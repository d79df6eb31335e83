/*
 * Wires the event pipeline together and takes it down again. The constructor makes one set of
 * handlers and registers it with both the bus and the router; Start sets the bus workers going.
 * Shutdown runs in stages that build on each other: intake stops, the queue drains, the workers
 * end, leftovers go to Redis, and last the detached database inserts are waited for. Each wait has
 * its own deadline, so one slow stage cannot keep the next from running.
 */
#include "events/event_system.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace events {

namespace {

RedisEventConfig overflowConfig() {
  RedisEventConfig cfg;
  cfg.QueuePrefix = "events:";
  cfg.PubSubPrefix = "events_channel:";
  cfg.TTL = std::chrono::hours(24);
  cfg.BatchSize = 100;
  // Nothing reads these lists back and every push renews their expiry, so
  // they are held at the newest events instead of growing for good.
  cfg.MaxLength = kOverflowListLimit;
  return cfg;
}

}  // namespace

// The queue keeps a raw pointer to the adapter and the bus is built on the queue, so Redis must
// stay declared before Queue, and Queue before Bus.
EventSystem::EventSystem(boost::asio::any_io_executor ex, std::shared_ptr<redis::Client> redis,
                         std::shared_ptr<db::Pool> pool, EventBroadcaster* hub, DatabaseWriterOptions writerOpts)
    : Redis(NewRedisEventAdapter(redis, overflowConfig())),
      Queue(std::move(ex), kEventQueueCapacity, Redis.get()),
      Bus(Queue) {
  Workers.push_back(std::make_unique<TrafficMetricsWorker>());
  Workers.push_back(std::make_unique<SystemStateWorker>());
  Workers.push_back(std::make_unique<AlertWorker>());
  Workers.push_back(std::make_unique<ServerEventWorker>());
  Workers.push_back(std::make_unique<WebSocketBroadcaster>(hub));
  // The overflow store shares this client; this is its last use here, hence the move.
  Workers.push_back(std::make_unique<RedisCacheWriter>(std::move(redis)));
  Workers.push_back(std::make_unique<DatabaseWriter>(std::move(pool), writerOpts));
  // Workers keeps ownership and hands out raw pointers, so no handler may be removed while the bus
  // or the router is in use.
  for (const auto& h : Workers) {
    (void)Bus.RegisterHandler(h.get());
    (void)Router.RegisterRoute(h.get(), KnownEventTypes());
  }
}

void EventSystem::Start(int n, boost::asio::any_io_executor ex) {
  logx::Printf("Starting event system with {} workers", n);
  Bus.Start(n, std::move(ex));
  logx::Printf("Event system started");
}

namespace {

using steady = std::chrono::steady_clock;

// Polls `done` until it holds or the deadline passes; returns whether it held.
template <class Pred>
boost::asio::awaitable<bool> waitUntil(steady::time_point deadline, Pred done) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  while (!done()) {
    // The condition is tested before the clock, so a limit of zero still yields true when it
    // already holds.
    if (steady::now() >= deadline) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return true;
}

}  // namespace

boost::asio::awaitable<void> EventSystem::Shutdown(ShutdownLimits limits) {
  // Comes first: with intake open, publishers could refill the buffer as fast as the workers empty
  // it.
  Queue.StopIntake();
  size_t held = Queue.Size();
  // Workers that are running take what is left; with none there is nothing
  // to wait for.
  (void)co_await waitUntil(steady::now() + limits.drain,
                           [&] { return Queue.Size() == 0 || Bus.RunningWorkers() == 0; });
  // An empty queue does not mean idle workers: one may still be handling the last event it took,
  // which the next wait allows for.
  Bus.Stop();
  if (!co_await waitUntil(steady::now() + limits.workers, [&] { return Bus.RunningWorkers() == 0; }))
    logx::Printf("Event system: {} workers still busy at shutdown", Bus.RunningWorkers());
  size_t left = Queue.Size();
  if (left > 0) {
    auto moved = co_await Queue.MoveToOverflow(limits.move);
    if (moved.failed > 0) {
      logx::Printf("Event system: moved {} queued events to Redis, {} lost", moved.moved, moved.failed);
    } else {
      logx::Printf("Event system: moved {} queued events to Redis", moved.moved);
    }
  } else {
    logx::Printf("Event system: queue drained ({} events held at shutdown)", held);
  }

  DatabaseWriter* writer = nullptr;
  for (const auto& h : Workers)
    if (auto* w = dynamic_cast<DatabaseWriter*>(h.get())) writer = w;
  // Comes after the workers, because a traffic event starts an insert that its worker does not
  // await.
  if (writer != nullptr) {
    // Each insert ends within kHandlerTimeout; the extra second covers the
    // wake-up of its timer.
    auto until = steady::now() + kHandlerTimeout + std::chrono::seconds(1);
    if (!co_await waitUntil(until, [&] { return writer->PendingInserts() == 0; }))
      logx::Printf("Event system: {} traffic inserts still running at shutdown", writer->PendingInserts());
    // Held rows exist in memory only and are not waited for; only their number is logged.
    if (size_t held = writer->HeldRows(); held > 0)
      logx::Printf("Event system: {} held traffic rows not stored (database unreachable at shutdown)", held);
    writer->Shutdown();
  }
  logx::Printf("Event system stopped");
}

std::unique_ptr<EventSystem> NewEventSystem(boost::asio::any_io_executor ex,
                                            std::shared_ptr<redis::Client> redis,
                                            std::shared_ptr<db::Pool> pool, EventBroadcaster* hub,
                                            DatabaseWriterOptions writerOpts) {
  return std::make_unique<EventSystem>(std::move(ex), std::move(redis), std::move(pool), hub, writerOpts);
}

}  // namespace events
