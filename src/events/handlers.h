#pragma once
// The seven handlers of the event system, in registration order: four that
// log what they see, the WebSocket broadcast, the Redis cache and channels,
// and the traffic row writer.

#include <atomic>
#include <cstddef>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/duration.h"
#include "db/pool.h"
#include "events/event_broadcaster.h"
#include "events/event_handler.h"
#include "redis/client.h"

namespace events {

// Redis and PostgreSQL work of the handlers gives up after this long.
inline constexpr core::Duration kHandlerTimeout = std::chrono::seconds(5);

class TrafficMetricsWorker final : public EventHandler {
 public:
  bool CanHandle(const EventType& type) const override { return type == "traffic:metrics"; }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "TrafficMetricsWorker"; }
};

class SystemStateWorker final : public EventHandler {
 public:
  bool CanHandle(const EventType& type) const override {
    return type == "sys_state:change" || type == "sys_state:health";
  }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "SystemStateWorker"; }
};

class AlertWorker final : public EventHandler {
 public:
  bool CanHandle(const EventType& type) const override {
    return type == "alert:new" || type == "alert:resolved";
  }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "AlertWorker"; }
};

class ServerEventWorker final : public EventHandler {
 public:
  bool CanHandle(const EventType& type) const override {
    return type == "server:online" || type == "server:offline";
  }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "ServerEventWorker"; }
};

class WebSocketBroadcaster final : public EventHandler {
 public:
  explicit WebSocketBroadcaster(EventBroadcaster* hub) : hub_(hub) {}
  bool CanHandle(const EventType&) const override { return true; }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "WebSocketBroadcaster"; }

 private:
  EventBroadcaster* hub_;
};

// Keeps the latest event per type and node for an hour under
// "cache:" type [":" node] and announces it on "event:" type [":" node].
class RedisCacheWriter final : public EventHandler {
 public:
  explicit RedisCacheWriter(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}
  bool CanHandle(const EventType&) const override { return true; }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "RedisCacheWriter"; }

  // "event not found in cache", "get cache: <cause>" or "unmarshal event: <cause>".
  boost::asio::awaitable<core::Result<Event>> GetCachedEvent(EventType type, std::string nodeID);
  // Deletes the keys "cache:" + pattern ("cache:*" for an empty pattern).
  boost::asio::awaitable<core::Status> ClearCache(std::string pattern);

  static std::string CacheKey(std::string_view type, std::string_view nodeID);

 private:
  std::shared_ptr<redis::Client> client_;
  core::Duration ttl_ = std::chrono::hours(1);
};

// Traffic rows kept while PostgreSQL cannot take them (TRAFFIC_PENDING_MAX).
inline constexpr size_t kDefaultTrafficPendingMax = 10000;

struct DatabaseWriterOptions {
  // Rows held while the database is away; the oldest goes when it is full.
  // 0 holds none: a failed insert is only logged.
  size_t pendingMax = kDefaultTrafficPendingMax;
  core::Duration retryMin = std::chrono::milliseconds(500);
  core::Duration retryMax = std::chrono::seconds(10);
};

struct MetricRecord;
struct HeldTrafficRows;

// Stores each traffic report as one traffic_metrics row. The insert runs in
// a task of its own with its own deadline, so a slow database never holds a
// worker. A row whose insert failed because the database is unreachable is
// held, in arrival order and within pendingMax, and one retry task inserts
// the held rows oldest first once the database answers again; rows that
// arrive meanwhile join the end of the line.
class DatabaseWriter final : public EventHandler {
 public:
  explicit DatabaseWriter(std::shared_ptr<db::Pool> pool, DatabaseWriterOptions opts = {});
  ~DatabaseWriter() override;
  bool CanHandle(const EventType& type) const override { return type == "traffic:metrics"; }
  boost::asio::awaitable<core::Status> Handle(const Event& e) override;
  std::string Name() const override { return "DatabaseWriter"; }

  // Turns the writer off for good.
  void Shutdown();
  // Inserts still running (tests wait for them).
  int PendingInserts() const { return pending_.load(); }
  // Rows waiting for the database.
  size_t HeldRows() const;

 private:
  std::atomic<bool> active_{true};
  mutable std::shared_mutex mu_;
  std::shared_ptr<db::Pool> pool_;
  std::atomic<int> pending_{0};
  // Shared with the insert and retry tasks, which may outlive the writer.
  std::shared_ptr<HeldTrafficRows> held_;
};

// The row DatabaseWriter stores.
struct MetricRecord {
  std::string ServerNodeID;
  core::Time MetricTime;
  int64_t TotalRequests = 0;
  int64_t TotalBandwidth = 0;
  int64_t Status2xx = 0, Status3xx = 0, Status4xx = 0, Status5xx = 0;
  int64_t UniqueVisitors = 0;
  double AvgResponseTime = 0;
  double MaxResponseTime = 0;
  bool IsRealtime = true;
  boost::json::object Metadata;
  core::Time CreatedAt, UpdatedAt;
};

// The record of a traffic event: its figures come from the payload's
// "metrics", either a list of {"id", "value"} cards or one object of named
// counters. Numbers beyond the 64-bit range are clamped.
MetricRecord BuildMetricRecord(const Event& e);

// A JSON number as a 64-bit integer, its fraction cut off; values beyond
// the range are held at its ends, NaN is 0.
int64_t ClampToInt64(const boost::json::value& number);

}  // namespace events
