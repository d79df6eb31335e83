#include "events/event_system.h"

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

EventSystem::EventSystem(boost::asio::any_io_executor ex, std::shared_ptr<redis::Client> redis,
                         std::shared_ptr<db::Pool> pool, websocket::Hub* hub)
    : Redis(NewRedisEventAdapter(redis, overflowConfig())),
      Queue(std::move(ex), kEventQueueCapacity, Redis.get()),
      Bus(Queue) {
  Workers.push_back(std::make_unique<TrafficMetricsWorker>());
  Workers.push_back(std::make_unique<SystemStateWorker>());
  Workers.push_back(std::make_unique<AlertWorker>());
  Workers.push_back(std::make_unique<ServerEventWorker>());
  Workers.push_back(std::make_unique<WebSocketBroadcaster>(hub));
  Workers.push_back(std::make_unique<RedisCacheWriter>(std::move(redis)));
  Workers.push_back(std::make_unique<DatabaseWriter>(std::move(pool)));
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

std::unique_ptr<EventSystem> NewEventSystem(boost::asio::any_io_executor ex,
                                            std::shared_ptr<redis::Client> redis,
                                            std::shared_ptr<db::Pool> pool, websocket::Hub* hub) {
  return std::make_unique<EventSystem>(std::move(ex), std::move(redis), std::move(pool), hub);
}

}  // namespace events
