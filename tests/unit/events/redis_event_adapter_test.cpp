/*
 * Checks how a partly filled RedisEventConfig is completed when an adapter is created, which key
 * and channel names follow from its prefixes, and what a new agent job contains. Each adapter is
 * built around an idle client, and the tests then read back Config() or call the name builders, so
 * no Redis command is issued.
 */
#include "events/redis_event_adapter.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// No Redis is needed: the client does not connect until it is used.
std::shared_ptr<redis::Client> idleClient() { return redis::Client::Create(redis::Options{}); }

TEST(RedisEventConfig, UnsetFieldsTakeTheirDefaults) {
  events::RedisEventConfig cfg;
  cfg.QueuePrefix = "events:";
  auto store = events::NewRedisEventAdapter(idleClient(), cfg);
  EXPECT_EQ(store->Config().QueuePrefix, "events:");
  EXPECT_EQ(store->Config().PubSubPrefix, "event_channel:");
  EXPECT_EQ(store->Config().TTL, std::chrono::hours(24));
  EXPECT_EQ(store->Config().BatchSize, 100);

  // With every field set, nothing may be replaced. The values are positional: queue prefix,
  // channel prefix, expiry, batch size.
  events::RedisEventConfig set{"q:", "c:", std::chrono::minutes(5), 7};
  auto custom = events::NewRedisEventAdapter(idleClient(), set);
  EXPECT_EQ(custom->Config().QueuePrefix, "q:");
  EXPECT_EQ(custom->Config().PubSubPrefix, "c:");
  EXPECT_EQ(custom->Config().TTL, std::chrono::minutes(5));
  EXPECT_EQ(custom->Config().BatchSize, 7);

  // A negative expiry would delete every list at its push.
  events::RedisEventConfig negative;
  // Negative values count as unset: -1 second becomes 24 hours and -3 becomes 100.
  negative.TTL = -std::chrono::seconds(1);
  negative.BatchSize = -3;
  auto fixed = events::NewRedisEventAdapter(idleClient(), negative);
  EXPECT_EQ(fixed->Config().TTL, std::chrono::hours(24));
  EXPECT_EQ(fixed->Config().BatchSize, 100);
}

// Other processes have to use identical names to meet on the same lists and channels, so the full
// default text is pinned here. The node channel is the type channel with ":" and the node added.
TEST(RedisEventConfig, NamesOfTheAgentJobStore) {
  auto store = events::NewRedisEventAdapter(idleClient(), {});
  EXPECT_EQ(store->QueueKey("site.config.requested"), "event_queue:site.config.requested");
  EXPECT_EQ(store->TypeChannel("site.config.requested"), "event_channel:site.config.requested");
  EXPECT_EQ(store->NodeChannel("site.config.requested", "N"), "event_channel:site.config.requested:N");
}

TEST(AgentJob, NewJobHasAFreshIdAndTheCurrentTime) {
  auto before = core::Time::Now();
  auto a = events::NewAgentJob("user.provisioning.requested", "api-server", events::PriorityNormal);
  auto b = events::NewAgentJob("user.provisioning.requested", "api-server", events::PriorityNormal);
  EXPECT_EQ(a.Type, "user.provisioning.requested");
  EXPECT_EQ(a.SourceID, "api-server");
  EXPECT_EQ(a.Priority, 1);
  // A UUID in text form has 32 hex digits and 4 hyphens. Index 14 opens the third group (8 + 1 + 4
  // + 1 characters come before it) and holds the version digit.
  EXPECT_EQ(a.ID.size(), 36u);
  EXPECT_EQ(a.ID[14], '4');  // version 4
  EXPECT_NE(a.ID, b.ID);
  // Equality is allowed because two clock readings in a row may be the same.
  EXPECT_GE(a.Timestamp, before);
}

}  // namespace
