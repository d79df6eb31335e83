#pragma once
// The Redis side of the event pipeline: agent jobs (and the overflow of the
// in-memory event queue) are JSON envelopes in lists named
// QueuePrefix + type, announced on the channels PubSubPrefix + type and, for
// envelopes with a node, PubSubPrefix + type + ":" + node. Producers push at
// the head, consumers pop from the tail, so every list is first in, first
// out. The store keeps no state besides its settings; concurrent use rests
// on the Redis client's own pool.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "events/event.h"
#include "redis/client.h"

namespace events {

struct RedisEventConfig {
  std::string QueuePrefix;   // default "event_queue:"
  std::string PubSubPrefix;  // default "event_channel:"
  core::Duration TTL{};      // expiry set on a list at every push; default 24 h
  int64_t BatchSize = 0;     // pops when the caller asks for none; default 100
  int64_t MaxLength = 0;     // when positive, every push trims the list to its newest MaxLength
};

inline constexpr std::string_view kDefaultQueuePrefix = "event_queue:";
inline constexpr std::string_view kDefaultPubSubPrefix = "event_channel:";
inline constexpr core::Duration kDefaultEventTTL = std::chrono::hours(24);
inline constexpr int64_t kDefaultBatchSize = 100;

// The narrow view of the store that the in-memory event queue holds.
class RedisAdapter {
 public:
  virtual ~RedisAdapter() = default;
  virtual boost::asio::awaitable<core::Result<std::vector<Event>>> PopEvents(EventType type,
                                                                             int64_t count) = 0;
  virtual boost::asio::awaitable<core::Status> PublishEvent(EventType type, Event e) = 0;
  virtual boost::asio::awaitable<core::Status> PushEvent(EventType type, Event e) = 0;
};

class RedisEventAdapter final : public RedisAdapter {
 public:
  using DrainHandler = std::function<core::Status(const Event&)>;

  // Fills every unset (empty, zero or negative) field of cfg with its default.
  RedisEventAdapter(std::shared_ptr<redis::Client> client, RedisEventConfig cfg);

  const RedisEventConfig& Config() const { return cfg_; }

  // LPUSH of the envelope (and LTRIM to MaxLength when set) and EXPIRE of
  // the list in one exchange.
  // Failure: "push event to Redis: <cause>".
  boost::asio::awaitable<core::Status> PushEvent(EventType type, Event e) override;
  // PUBLISH on the type channel ("publish event: <cause>"), then, for an
  // envelope with a node id, on the node channel (a failure there is only
  // logged).
  boost::asio::awaitable<core::Status> PublishEvent(EventType type, Event e) override;
  // The same two operations on an envelope serialised before (the job
  // outbox keeps the bytes, so what reaches Redis is what was stored).
  boost::asio::awaitable<core::Status> PushEncoded(EventType type, std::string envelope);
  boost::asio::awaitable<core::Status> PublishEncoded(EventType type, std::string nodeID, std::string envelope);
  // Up to count (BatchSize when count <= 0) envelopes, oldest first, in one
  // exchange. Elements that are not envelopes are logged and dropped.
  boost::asio::awaitable<core::Result<std::vector<Event>>> PopEvents(EventType type,
                                                                     int64_t count) override;
  // Pops one element after the other until the list is empty; handler
  // failures are logged and the event is not put back.
  boost::asio::awaitable<core::Status> DrainQueue(EventType type, DrainHandler handler);
  boost::asio::awaitable<core::Result<int64_t>> QueueLength(EventType type);
  boost::asio::awaitable<core::Status> ClearQueue(EventType type);
  // Deletes every key that starts with QueuePrefix, whoever wrote it.
  boost::asio::awaitable<core::Status> ClearAllQueues();
  boost::asio::awaitable<core::Result<std::unique_ptr<redis::Subscription>>> SubscribeToEvents(
      EventType type);
  boost::asio::awaitable<core::Result<std::unique_ptr<redis::Subscription>>> SubscribeToNodeEvents(
      EventType type, std::string nodeID);

  std::string QueueKey(std::string_view type) const;
  std::string TypeChannel(std::string_view type) const;
  std::string NodeChannel(std::string_view type, std::string_view nodeID) const;

 private:
  std::shared_ptr<redis::Client> client_;
  RedisEventConfig cfg_;
};

std::unique_ptr<RedisEventAdapter> NewRedisEventAdapter(std::shared_ptr<redis::Client> client,
                                                        RedisEventConfig cfg);

// A fresh agent job envelope: a new version 4 UUID as id, the current time,
// the given type, source and priority. The caller fills ids, payload and
// metadata.
Event NewAgentJob(EventType type, std::string sourceID, int64_t priority);

}  // namespace events
