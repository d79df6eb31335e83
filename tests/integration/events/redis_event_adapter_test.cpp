// The agent job store against a real Redis (QM_TEST_REDIS_ADDR, skipped
// without it). Test processes may run side by side on the same Redis, so
// every test works on names of its own: a unique event type with the
// default prefixes, or unique prefixes where the test clears by prefix.

#include "events/redis_event_adapter.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/uuid.h"
#include "support/redis.h"

namespace {

namespace asio = boost::asio;

using testsupport::Await;

// The payload repeats the id, so two events of one test differ in their marshalled form as well.
// The id is moved into the event before the payload is built; the payload must read e.ID, since
// the parameter is empty-handed by then.
events::Event job(std::string type, std::string id) {
  events::Event e = events::NewAgentJob(std::move(type), "api-server", events::PriorityNormal);
  e.ID = std::move(id);
  e.Payload = boost::json::object{{"n", e.ID}};
  return e;
}

class RedisEventAdapterTest : public ::testing::Test {
 protected:
  // The skip returns from here with client still null and unique still empty. The test body is
  // then not run, but TearDown is, which is why that method tests client first.
  void SetUp() override {
    auto options = testsupport::RedisOptions();
    if (!options) GTEST_SKIP() << "QM_TEST_REDIS_ADDR is not set";
    client = redis::Client::Create(*options);
    // The process id and a fresh UUID keep names apart both between test processes and between
    // tests of one process.
    unique = "qmtest-" + std::to_string(getpid()) + "-" + core::NewUUID();
  }

  // Replies are thrown away on purpose: many tests have already emptied their list, and DEL on a
  // key that is gone just answers 0.
  void TearDown() override {
    if (!client) return;
    for (const auto& k : keys) (void)Await(client->Command("DEL", k));
  }

  // A key this test creates and removes at the end.
  std::string Track(std::string key) {
    // Call this before the key is first written. A fatal assertion leaves the test body early, and
    // TearDown removes only what has been recorded by then.
    keys.push_back(key);
    return key;
  }

  // Talks to Redis past the store, to set up or inspect the raw keys. A failed command marks the
  // test as failed but does not stop it: the caller goes on with a default Reply.
  redis::Reply Cmd(std::vector<std::string> argv) {
    auto r = Await(client->CommandArgv(std::move(argv)));
    EXPECT_TRUE(r) << r.error().text;
    return r ? *r : redis::Reply{};
  }

  // Shared with the stores the tests create, and used directly by Cmd and TearDown. Null when the
  // test is skipped.
  std::shared_ptr<redis::Client> client;
  std::string unique;
  std::vector<std::string> keys;
};

TEST_F(RedisEventAdapterTest, PushEntersAtTheHeadAndResetsTheExpiry) {
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "ssl.issue." + unique;
  std::string key = Track("event_queue:" + type);

  auto first = job(type, "first"), second = job(type, "second");
  ASSERT_TRUE(Await(store->PushEvent(type, first)));
  ASSERT_TRUE(Await(store->PushEvent(type, second)));

  // LRANGE 0 -1 lists from head to tail, so the newest push comes first: "second" at index 0,
  // "first" at index 1.
  auto list = Cmd({"LRANGE", key, "0", "-1"});
  ASSERT_EQ(list.elements.size(), 2u);
  EXPECT_EQ(list.elements[0].str, events::Marshal(second));
  EXPECT_EQ(list.elements[1].str, events::Marshal(first));
  // A day in seconds. TTL answers in whole seconds, so the exact match relies on reading it right
  // after the push.
  EXPECT_EQ(Cmd({"TTL", key}).integer, 86400);

  // As if most of the day had passed: the next push renews the whole list.
  Cmd({"EXPIRE", key, "60"});
  // Without a renewal on each push the list would keep the 60 seconds set just above, and all
  // three events would go with it.
  ASSERT_TRUE(Await(store->PushEvent(type, job(type, "third"))));
  EXPECT_EQ(Cmd({"TTL", key}).integer, 86400);
  EXPECT_EQ(Cmd({"LLEN", key}).integer, 3);
}

TEST_F(RedisEventAdapterTest, PopReturnsTheOldestBatchFirst) {
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "site.config.requested." + unique;
  std::string key = Track("event_queue:" + type);

  std::vector<std::vector<std::string>> pushes;
  // LPUSH puts each new element at the head, so e0 ends up at the tail and e149 at the head. The
  // raw commands go out as one pipeline instead of 150 separate pushes.
  for (int i = 0; i < 150; ++i)
    pushes.push_back({"LPUSH", key, events::Marshal(job(type, "e" + std::to_string(i)))});
  auto pushed = Await(client->Pipeline(std::move(pushes)));
  ASSERT_TRUE(pushed) << pushed.error().text;

  // A limit of 0 does not mean "nothing" or "everything": the store falls back to a batch of 100,
  // leaving 50 of the 150.
  auto batch = Await(store->PopEvents(type, 0));
  ASSERT_TRUE(batch) << batch.error().text;
  ASSERT_EQ(batch->size(), 100u);
  // Popping starts at the tail, where the oldest element sits, so index i of the batch holds the
  // event pushed as number i.
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*batch)[i].ID, "e" + std::to_string(i));
  EXPECT_EQ(Cmd({"LLEN", key}).integer, 50);

  // The rest, then nothing: running out is not an error.
  auto rest = Await(store->PopEvents(type, 80));
  ASSERT_TRUE(rest) << rest.error().text;
  // 80 were asked for and 50 were left, e100 to e149. A short batch holds just the events, with no
  // empty entries for the 30 pops that found nothing.
  ASSERT_EQ(rest->size(), 50u);
  EXPECT_EQ(rest->front().ID, "e100");
  EXPECT_EQ(rest->back().ID, "e149");
  auto none = Await(store->PopEvents(type, 0));
  ASSERT_TRUE(none) << none.error().text;
  EXPECT_TRUE(none->empty());
}

TEST_F(RedisEventAdapterTest, PopDropsElementsThatAreNotEnvelopes) {
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "file.upload.requested." + unique;
  std::string key = Track("event_queue:" + type);
  // From tail to head the list becomes good-1, broken JSON, valid JSON whose type is a number,
  // good-2. The bad elements sit between the good ones, so a pop that stopped at the first of them
  // would miss good-2.
  Cmd({"LPUSH", key, events::Marshal(job(type, "good-1"))});
  Cmd({"LPUSH", key, "{not json"});
  Cmd({"LPUSH", key, R"({"type":7})"});
  Cmd({"LPUSH", key, events::Marshal(job(type, "good-2"))});

  auto got = Await(store->PopEvents(type, 10));
  ASSERT_TRUE(got) << got.error().text;
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "good-1");
  EXPECT_EQ((*got)[1].ID, "good-2");
  // The dropped elements have left Redis too. Redis deletes a list key with its last element, so
  // EXISTS 0 means all four were popped.
  EXPECT_EQ(Cmd({"EXISTS", key}).integer, 0);
}

TEST_F(RedisEventAdapterTest, CommandsRefusedByRedisAreErrors) {
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "database.action.requested." + unique;
  std::string key = Track("event_queue:" + type);
  // A string under the queue's key makes Redis refuse every list command on it with WRONGTYPE,
  // which gives push, pop and drain the same failure to report.
  Cmd({"SET", key, "not a list"});

  auto push = Await(store->PushEvent(type, job(type, "x")));
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().text.starts_with("push event to Redis: WRONGTYPE")) << push.error().text;
  // The store puts its own words in front of the Redis text, yet the error must still match the
  // client's error kind, so that callers can tell a refusal from a lost connection.
  EXPECT_TRUE(core::Is(push.error(), redis::kErrReply));

  auto pop = Await(store->PopEvents(type, 3));
  ASSERT_FALSE(pop);
  EXPECT_TRUE(pop.error().text.starts_with("pop events from Redis: WRONGTYPE")) << pop.error().text;

  // The handler reports success, so an error from the drain can only stem from Redis.
  auto drain = Await(store->DrainQueue(type, [](const events::Event&) { return core::Status{}; }));
  ASSERT_FALSE(drain);
  EXPECT_TRUE(drain.error().text.starts_with("drain queue error: WRONGTYPE")) << drain.error().text;
}

TEST_F(RedisEventAdapterTest, UnreachableRedisFailsPushAndPublish) {
  redis::Options opts;
  opts.host = "127.0.0.1";
  opts.port = "1";
  // A negative value turns retries off, so the first failed dial is reported at once.
  opts.max_retries = -1;
  auto store = events::NewRedisEventAdapter(redis::Client::Create(opts), {});
  auto ev = job("site.backup.requested", "x");
  auto push = Await(store->PushEvent(ev.Type, ev));
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().text.starts_with("push event to Redis: ")) << push.error().text;
  auto pub = Await(store->PublishEvent(ev.Type, ev));
  ASSERT_FALSE(pub);
  EXPECT_TRUE(pub.error().text.starts_with("publish event: ")) << pub.error().text;
}

TEST_F(RedisEventAdapterTest, PublishGoesToTheTypeChannelThenTheNodeChannel) {
  using namespace asio::experimental::awaitable_operators;
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "nginx.runtime.action." + unique;
  std::string typeCh = "event_channel:" + type;
  std::string nodeCh = typeCh + ":node-7";
  // The channel name that results from appending the separator and an empty node id. It should
  // stay silent until the marker.
  std::string noNodeCh = typeCh + ":";

  auto withNode = job(type, "with-node");
  withNode.NodeID = "node-7";
  auto withoutNode = job(type, "without-node");

  // Failures are thrown because the ASSERT macros use a plain return, which a coroutine does not
  // allow. Both subscriptions must stand before anything is published: Redis keeps no channel
  // messages for later subscribers.
  auto run = [&]() -> asio::awaitable<std::vector<redis::Subscription::Message>> {
    std::vector<std::string> both{typeCh, nodeCh};
    auto sub = co_await client->Subscribe(both);
    if (!sub) throw std::runtime_error(sub.error().text);
    std::vector<std::string> empty{noNodeCh};
    auto emptySub = co_await client->Subscribe(empty);
    if (!emptySub) throw std::runtime_error(emptySub.error().text);

    auto st = co_await store->PublishEvent(type, withoutNode);
    if (!st) throw std::runtime_error(st.error().text);
    st = co_await store->PublishEvent(type, withNode);
    if (!st) throw std::runtime_error(st.error().text);
    // Had the envelope without a node gone to a node channel, it would be
    // "<type channel>:" and arrive there before this marker.
    (void)co_await client->Command("PUBLISH", noNodeCh, "marker");

    std::vector<redis::Subscription::Message> got;
    // One timer covers all four waits below, so 30 seconds is the limit for the whole exchange and
    // not for each message.
    asio::steady_timer guard(co_await asio::this_coro::executor, std::chrono::seconds(30));
    // Three messages are due: one for the event without a node, and two for the one with it, first
    // on the type channel, then on the node channel.
    for (int i = 0; i < 3; ++i) {
      // Whichever side finishes first cancels the other. Index 0 is the message, index 1 the
      // timer.
      auto m = co_await ((*sub)->Next() || guard.async_wait(asio::use_awaitable));
      if (m.index() != 0) throw std::runtime_error("no message within 30 s");
      auto& msg = std::get<0>(m);
      if (!msg) throw std::runtime_error(msg.error().text);
      got.push_back(*msg);
    }
    // Only the first message on this subscription is read. A stray envelope would take the
    // marker's place and fail the last payload check.
    auto m = co_await ((*emptySub)->Next() || guard.async_wait(asio::use_awaitable));
    if (m.index() != 0) throw std::runtime_error("no marker within 30 s");
    auto& marker = std::get<0>(m);
    if (!marker) throw std::runtime_error(marker.error().text);
    got.push_back(*marker);
    co_return got;
  };
  auto got = Await(run());

  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].channel, typeCh);
  EXPECT_EQ(got[0].payload, events::Marshal(withoutNode));
  EXPECT_EQ(got[1].channel, typeCh);
  EXPECT_EQ(got[1].payload, events::Marshal(withNode));
  EXPECT_EQ(got[2].channel, nodeCh);
  EXPECT_EQ(got[2].payload, events::Marshal(withNode));
  EXPECT_EQ(got[3].payload, "marker");
}

TEST_F(RedisEventAdapterTest, ClearAllQueuesRemovesOnlyItsOwnPrefix) {
  // Two stores as the server has them ("event_queue:" and "events:"), set
  // apart from other test runs by a leading namespace.
  std::string ns = unique + ":";
  events::RedisEventConfig jobsCfg, overflowCfg;
  jobsCfg.QueuePrefix = ns + "event_queue:";
  overflowCfg.QueuePrefix = ns + "events:";
  auto jobs = events::NewRedisEventAdapter(client, jobsCfg);
  auto overflow = events::NewRedisEventAdapter(client, overflowCfg);

  for (const char* type : {"site.config.requested", "ssl.issue", "user.provisioning.requested"}) {
    // The key is taken from the store itself, so cleanup follows the configured prefix. The types
    // need no unique suffix here, because the prefix already carries one.
    Track(jobs->QueueKey(type));
    ASSERT_TRUE(Await(jobs->PushEvent(type, job(type, "j"))));
  }
  std::string kept = Track(overflow->QueueKey("traffic:metrics"));
  ASSERT_TRUE(Await(overflow->PushEvent("traffic:metrics", job("traffic:metrics", "o"))));
  // Neither pushed by a store nor even a list. It must go as well, since clearing goes by the
  // key's prefix alone.
  std::string stranger = Track(ns + "event_queue:written-by-someone-else");
  Cmd({"SET", stranger, "x"});

  ASSERT_TRUE(Await(jobs->ClearAllQueues()));
  auto left = Cmd({"KEYS", ns + "*"});
  // Five keys existed under the namespace: three job queues, the stranger and the overflow queue.
  // Only the last lies outside the jobs prefix.
  ASSERT_EQ(left.elements.size(), 1u);
  EXPECT_EQ(left.elements[0].str, kept);

  // Nothing left to clear is fine too.
  EXPECT_TRUE(Await(jobs->ClearAllQueues()));
}

TEST_F(RedisEventAdapterTest, DrainHandsOverEveryEnvelopeAndEmptiesTheList) {
  auto store = events::NewRedisEventAdapter(client, {});
  std::string type = "site.deletion.requested." + unique;
  std::string key = Track("event_queue:" + type);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(Await(store->PushEvent(type, job(type, id))));
  Cmd({"LPUSH", key, "garbage"});
  auto length = Await(store->QueueLength(type));
  ASSERT_TRUE(length);
  // The length counts raw list elements, so the garbage is included: three events plus one.
  EXPECT_EQ(*length, 4);

  std::vector<std::string> seen;
  auto st = Await(store->DrainQueue(type, [&](const events::Event& e) -> core::Status {
    seen.push_back(e.ID);
    // A failing handler does not stop the drain, nor put the event back.
    if (e.ID == "b") return core::Fail("handler refused");
    return {};
  }));
  // The refusal for "b" is not passed on as the drain's own result.
  ASSERT_TRUE(st) << st.error().text;
  // Oldest first, as with a pop. The garbage never reaches the handler, but it is gone from the
  // list, as the length of 0 below shows.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(*Await(store->QueueLength(type)), 0);

  ASSERT_TRUE(Await(store->PushEvent(type, job(type, "d"))));
  ASSERT_TRUE(Await(store->ClearQueue(type)));
  EXPECT_EQ(Cmd({"EXISTS", key}).integer, 0);
}

}  // namespace
