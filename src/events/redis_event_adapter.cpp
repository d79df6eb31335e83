#include "events/redis_event_adapter.h"

#include <algorithm>
#include <chrono>

#include "core/log.h"
#include "core/uuid.h"

namespace events {

namespace asio = boost::asio;

namespace {

// Lists every key matching the pattern and deletes them one by one, so that
// no single DEL carries an unbounded argument list.
constexpr std::string_view kClearScript =
    "local keys = redis.call('KEYS', ARGV[1])\n"
    "for i = 1, #keys do\n"
    "  redis.call('DEL', keys[i])\n"
    "end\n"
    "return #keys\n";

// EXPIRE takes whole seconds; a positive TTL below one second would delete
// the list at once, so it is held at one second.
std::string ttlSeconds(core::Duration ttl) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  return std::to_string(std::max<int64_t>(s, 1));
}

// The first error reply of a pipeline, as the pipeline's own failure.
const redis::Reply* firstError(const std::vector<redis::Reply>& replies) {
  for (const auto& r : replies)
    if (r.IsError()) return &r;
  return nullptr;
}

core::Error replyError(const redis::Reply& r) { return core::Error{r.str, redis::kErrReply}; }

}  // namespace

RedisEventAdapter::RedisEventAdapter(std::shared_ptr<redis::Client> client, RedisEventConfig cfg)
    : client_(std::move(client)), cfg_(std::move(cfg)) {
  if (cfg_.QueuePrefix.empty()) cfg_.QueuePrefix = kDefaultQueuePrefix;
  if (cfg_.PubSubPrefix.empty()) cfg_.PubSubPrefix = kDefaultPubSubPrefix;
  // A negative expiry would make Redis delete every list on push, and a
  // negative batch would pop nothing: both count as unset.
  if (cfg_.TTL <= core::Duration::zero()) cfg_.TTL = kDefaultEventTTL;
  if (cfg_.BatchSize <= 0) cfg_.BatchSize = kDefaultBatchSize;
}

std::unique_ptr<RedisEventAdapter> NewRedisEventAdapter(std::shared_ptr<redis::Client> client,
                                                        RedisEventConfig cfg) {
  return std::make_unique<RedisEventAdapter>(std::move(client), std::move(cfg));
}

std::string RedisEventAdapter::QueueKey(std::string_view type) const {
  return cfg_.QueuePrefix + std::string(type);
}

std::string RedisEventAdapter::TypeChannel(std::string_view type) const {
  return cfg_.PubSubPrefix + std::string(type);
}

std::string RedisEventAdapter::NodeChannel(std::string_view type, std::string_view nodeID) const {
  return cfg_.PubSubPrefix + std::string(type) + ":" + std::string(nodeID);
}

asio::awaitable<core::Status> RedisEventAdapter::PushEvent(EventType type, Event e) {
  // Our writer cannot fail on an envelope, so there is no marshal error.
  co_return co_await PushEncoded(std::move(type), Marshal(e));
}

asio::awaitable<core::Status> RedisEventAdapter::PushEncoded(EventType type, std::string envelope) {
  std::string key = QueueKey(type);
  std::vector<std::vector<std::string>> cmds;
  cmds.reserve(3);
  // Built in place: a braced list would copy the envelope once more.
  auto& lpush = cmds.emplace_back();
  lpush.reserve(3);
  lpush.emplace_back("LPUSH");
  lpush.push_back(key);
  lpush.push_back(std::move(envelope));
  if (cfg_.MaxLength > 0) cmds.push_back({"LTRIM", key, "0", std::to_string(cfg_.MaxLength - 1)});
  cmds.push_back({"EXPIRE", key, ttlSeconds(cfg_.TTL)});
  auto replies = co_await client_->Pipeline(std::move(cmds));
  if (!replies) co_return core::FailWrap("push event to Redis: ", replies.error());
  if (const auto* bad = firstError(*replies))
    co_return core::FailWrap("push event to Redis: ", replyError(*bad));
  logx::Printf("Event persisted to Redis: type={} key={}", type, key);
  co_return core::Status{};
}

asio::awaitable<core::Status> RedisEventAdapter::PublishEvent(EventType type, Event e) {
  co_return co_await PublishEncoded(std::move(type), e.NodeID, Marshal(e));
}

asio::awaitable<core::Status> RedisEventAdapter::PublishEncoded(EventType type, std::string nodeID,
                                                                std::string data) {
  std::string channel = TypeChannel(type);
  auto res = co_await client_->Command("PUBLISH", channel, data);
  if (!res) co_return core::FailWrap("publish event: ", res.error());
  if (!nodeID.empty()) {
    std::string nodeChannel = NodeChannel(type, nodeID);
    auto nodeRes = co_await client_->Command("PUBLISH", nodeChannel, data);
    if (!nodeRes) logx::Printf("Warning: failed to publish to node channel: {}", nodeRes.error().text);
  }
  co_return core::Status{};
}

asio::awaitable<core::Result<std::vector<Event>>> RedisEventAdapter::PopEvents(EventType type,
                                                                               int64_t count) {
  if (count <= 0) count = cfg_.BatchSize;
  std::string key = QueueKey(type);
  std::vector<std::vector<std::string>> cmds(static_cast<size_t>(count),
                                             std::vector<std::string>{"RPOP", key});
  auto replies = co_await client_->Pipeline(std::move(cmds));
  if (!replies) co_return core::FailWrap("pop events from Redis: ", replies.error());

  std::vector<Event> events;
  for (const auto& r : *replies) {
    // The list ran out: every later pop is empty too.
    if (r.IsNil()) break;
    // The pipeline's error is that of its first failed command; an empty
    // reply before it ended the walk above, so this one fails the batch.
    if (r.IsError()) co_return core::FailWrap("pop events from Redis: ", replyError(r));
    if (r.type != redis::Reply::Type::kString) {
      logx::Printf("Error reading event from Redis: unexpected reply type {}", static_cast<int>(r.type));
      continue;
    }
    auto ev = Unmarshal(r.str);
    if (!ev) {
      // Already removed from the list: the element is lost.
      logx::Printf("Error unmarshaling event: {}", ev.error().text);
      continue;
    }
    events.push_back(std::move(*ev));
  }
  co_return events;
}

asio::awaitable<core::Status> RedisEventAdapter::DrainQueue(EventType type, DrainHandler handler) {
  std::string key = QueueKey(type);
  for (;;) {
    auto r = co_await client_->Command("RPOP", key);
    if (!r) co_return core::FailWrap("drain queue error: ", r.error());
    if (r->IsNil()) co_return core::Status{};
    auto ev = Unmarshal(r->str);
    if (!ev) {
      logx::Printf("Error unmarshaling drained event: {}", ev.error().text);
      continue;
    }
    if (auto st = handler(*ev); !st) logx::Printf("Error processing drained event: {}", st.error().text);
  }
}

asio::awaitable<core::Result<int64_t>> RedisEventAdapter::QueueLength(EventType type) {
  std::string key = QueueKey(type);
  auto r = co_await client_->Command("LLEN", key);
  if (!r) co_return std::unexpected(r.error());
  co_return r->integer;
}

asio::awaitable<core::Status> RedisEventAdapter::ClearQueue(EventType type) {
  std::string key = QueueKey(type);
  auto r = co_await client_->Command("DEL", key);
  if (!r) co_return std::unexpected(r.error());
  co_return core::Status{};
}

asio::awaitable<core::Status> RedisEventAdapter::ClearAllQueues() {
  std::string pattern = cfg_.QueuePrefix + "*";
  auto r = co_await client_->Command("EVAL", kClearScript, 0, pattern);
  if (!r) co_return std::unexpected(r.error());
  co_return core::Status{};
}

asio::awaitable<core::Result<std::unique_ptr<redis::Subscription>>> RedisEventAdapter::SubscribeToEvents(
    EventType type) {
  std::vector<std::string> channels{TypeChannel(type)};
  co_return co_await client_->Subscribe(std::move(channels));
}

asio::awaitable<core::Result<std::unique_ptr<redis::Subscription>>>
RedisEventAdapter::SubscribeToNodeEvents(EventType type, std::string nodeID) {
  std::vector<std::string> channels{NodeChannel(type, nodeID)};
  co_return co_await client_->Subscribe(std::move(channels));
}

Event NewAgentJob(EventType type, std::string sourceID, int64_t priority) {
  Event e;
  e.Type = std::move(type);
  e.ID = core::NewUUID();
  e.Priority = priority;
  e.Timestamp = core::Time::Now();
  e.SourceID = std::move(sourceID);
  return e;
}

}  // namespace events
