// The event system's handlers against a real Redis and PostgreSQL
// (QM_TEST_REDIS_ADDR, QM_TEST_DATABASE_URL; skipped without them). Every
// test uses a node id of its own, so test processes may run side by side.

#include "events/event_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json.hpp>

#include "core/uuid.h"
#include "support/database.h"
#include "support/redis.h"

namespace {

namespace asio = boost::asio;

// A broadcast target without clients: these tests follow the cache, the
// channels and the rows.
struct NoClients final : events::EventBroadcaster {
  void BroadcastEvent(std::string_view, std::string_view, std::string_view, core::Time,
                      const boost::json::value&) override {}
};

// Fixture that needs both servers. The fresh node id goes into the cache keys, the channel name,
// the queue types and the server_node_id column, so a test's counts and clean-up touch only its
// own data.
class EventSystemTest : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    testsupport::RedisTest::SetUp();
    // A skip in the base SetUp only returns from that function, so without this check the set-up
    // would carry on.
    if (IsSkipped()) return;
    if (testsupport::DatabaseURL().empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    pool = *db::Pool::Create(testsupport::DatabaseURL());
    node = core::NewUUID();
  }

  // Runs the coroutine on the test's io_context until nothing is left to do,
  // the detached row inserts included.
  template <class T>
  T Run(asio::awaitable<T> op) {
    return testsupport::Await(io, std::move(op));
  }

  // The system gets a plain pointer to hub. The fixture owns hub and outlives the systems, which
  // are locals of the test bodies.
  std::unique_ptr<events::EventSystem> System(std::shared_ptr<redis::Client> client) {
    return events::NewEventSystem(io.get_executor(), std::move(client), pool, &hub);
  }

  // Builds a normal-priority event for this test's node. The metrics text must be valid JSON and
  // may be an array of id/value pairs or a plain object; it ends up under "metrics" in the
  // payload.
  events::Event Event(std::string type, const char* metrics) {
    events::Event e;
    e.Type = std::move(type);
    e.ID = "evt_1_" + node.substr(0, 4);
    e.Priority = events::PriorityNormal;
    e.Timestamp = core::Time::Now();
    e.SourceID = "api_traffic";
    e.NodeID = node;
    e.Payload = boost::json::object{{"metrics", boost::json::parse(metrics)}};
    e.Metadata = boost::json::object{{"source", "agent"}};
    return e;
  }

  // Counts this node's rows. A failed query gives -1, so it cannot pass for an empty table where a
  // test expects 0.
  int64_t Rows() {
    auto r = testsupport::Await(pool->QueryRow("SELECT count(*) FROM traffic_metrics WHERE server_node_id = $1::uuid", node));
    return r ? r->Int(0) : -1;
  }

  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when pool is still null.
    if (pool) (void)testsupport::Await(pool->Exec("DELETE FROM traffic_metrics WHERE server_node_id = $1::uuid", node));
  }

  asio::io_context io;
  std::shared_ptr<db::Pool> pool;
  NoClients hub;
  std::string node;
};

TEST_F(EventSystemTest, ATrafficEventIsCachedAnnouncedAndStoredAsARow) {
  auto client = Make();
  auto sys = System(client);
  auto ev = Event("traffic:metrics", R"([{"id":"traffic","value":120.9},{"id":"bandwidth","value":5000},{"id":"error_rate","value":0.5}])");

  auto flow = [&]() -> asio::awaitable<std::string> {
    std::vector<std::string> channels{"event:traffic:metrics:" + node};
    // Subscribes before processing: Redis does not keep published messages for later subscribers,
    // so in the other order Next would find nothing to read.
    auto sub = testsupport::Must(co_await client->Subscribe(channels));
    co_await sys->Bus.Process(ev);
    auto m = testsupport::Must(co_await sub->Next());
    co_return m.payload;
  };
  std::string announced = Run(flow());
  EXPECT_EQ(announced, events::Marshal(ev));

  std::string key = "cache:traffic:metrics:" + node;
  auto cached = testsupport::Await(client->Command("GET", key));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->str, events::Marshal(ev));
  auto ttl = testsupport::Await(client->Command("TTL", key));
  // The entry lives for an hour; the range 3591 to 3600 leaves some seconds for the steps between
  // writing and asking.
  EXPECT_GT(ttl->integer, 3590);
  EXPECT_LE(ttl->integer, 3600);
  (void)testsupport::Await(client->Command("DEL", key));

  auto row = testsupport::Await(pool->QueryRow(
      "SELECT total_requests, total_bandwidth, unique_visitors, status_2xx, is_realtime, metadata::text "
      "FROM traffic_metrics WHERE server_node_id = $1::uuid",
      node));
  ASSERT_TRUE(row) << row.error().text;
  // The value 120.9 is cut to a whole number, not rounded to 121.
  EXPECT_EQ(row->Int(0), 120);
  EXPECT_EQ(row->Int(1), 5000);
  // Metrics the event does not carry are stored as 0.
  EXPECT_EQ(row->Int(2), 0);
  EXPECT_EQ(row->Int(3), 0);
  EXPECT_EQ(row->Bool(4), true);
  // error_rate is not given a column here; it is merged with the event's own metadata, while
  // traffic and bandwidth went to their columns and are not repeated.
  EXPECT_EQ(boost::json::parse(row->String(5)), boost::json::parse(R"({"error_rate":0.5,"source":"agent"})"));
}

TEST_F(EventSystemTest, SystemEventsAreCachedButNotStoredAndUnknownTypesReachNoHandler) {
  auto client = Make();
  auto sys = System(client);
  Run(sys->Bus.Process(Event("system:metrics", R"({"cpu":{}})")));
  Run(sys->Bus.Process(Event("nginx:runtime:metrics", "{}")));

  std::string key = "cache:system:metrics:" + node;
  auto ttl = testsupport::Await(client->Command("TTL", key));
  EXPECT_GT(ttl->integer, 3590);
  (void)testsupport::Await(client->Command("DEL", key));
  auto nginx = testsupport::Await(client->Command("EXISTS", "cache:nginx:runtime:metrics:" + node));
  EXPECT_EQ(nginx->integer, 0);
  // Run has waited for detached inserts too, so 0 means that neither event started one, not that a
  // row is still on its way.
  EXPECT_EQ(Rows(), 0);
}

TEST_F(EventSystemTest, WithRedisDownTheRowIsStillInserted) {
  auto dead = Make([](redis::Options& o) {
    o.port = "1";  // nothing listens there
    o.max_retries = -1;
  });
  auto sys = System(dead);
  testing::internal::CaptureStderr();
  // Here the metrics are an object with the column names as keys, the other accepted form beside
  // the id/value array.
  Run(sys->Bus.Process(Event("traffic:metrics", R"({"status_4xx":3,"avg_response_time":12.5})")));
  std::string log = testing::internal::GetCapturedStderr();
  // The cache failure is logged with the handler's name and the event id, and does not stop the
  // database handler, as the row below shows.
  EXPECT_NE(log.find("Handler RedisCacheWriter error for event evt_1_"), std::string::npos) << log;
  EXPECT_NE(log.find(": cache event: "), std::string::npos) << log;

  auto row = testsupport::Await(pool->QueryRow(
      "SELECT status_4xx, avg_response_time FROM traffic_metrics WHERE server_node_id = $1::uuid", node));
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->Int(0), 3);
  EXPECT_EQ(row->Double(1), 12.5);
}

TEST_F(EventSystemTest, OverflowListsKeepOnlyTheirNewestEvents) {
  auto client = Make();
  auto sys = System(client);
  const auto& cfg = sys->Redis->Config();
  EXPECT_EQ(cfg.QueuePrefix, "events:");
  EXPECT_EQ(cfg.PubSubPrefix, "events_channel:");
  EXPECT_EQ(cfg.MaxLength, events::kOverflowListLimit);

  // The same trimming on a small scale.
  events::RedisEventConfig small = cfg;
  // Only the limit differs from the system's own settings; prefixes and the rest are kept.
  small.MaxLength = 3;
  events::RedisEventAdapter store(client, small);
  // The node id in the type gives this test a list of its own.
  std::string type = "qmtest:" + node;
  for (int i = 0; i < 5; ++i) {
    events::Event e = Event(type, "{}");
    e.ID = std::to_string(i);
    ASSERT_TRUE(Run(store.PushEvent(type, e)));
  }
  // Five pushes with a limit of 3 drop events 0 and 1. Asking for 10 returns the 3 that are left,
  // oldest first.
  auto popped = Run(store.PopEvents(type, 10));
  ASSERT_TRUE(popped);
  std::vector<std::string> ids;
  for (const auto& e : *popped) ids.push_back(e.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4"}));
}

// --- shutdown ---------------------------------------------------------------

TEST_F(EventSystemTest, ShutdownMovesWhatNoWorkerTookToRedisAndSendsLaterEventsThere) {
  auto client = Make();
  auto sys = System(client);  // no worker started: the queue only fills
  std::string type = "qmtest:" + node;
  std::string key = "events:" + type;
  auto flow = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      events::Event e = Event(type, "{}");
      e.ID = "held-" + std::to_string(i);
      EXPECT_TRUE(co_await sys->Publish(e));
    }
    // All three events are still in memory, so whatever is found in Redis later was moved there by
    // Shutdown.
    EXPECT_EQ(sys->Queue.Size(), 3u);
    co_await sys->Shutdown();
    EXPECT_EQ(sys->Queue.Size(), 0u);
    events::Event late = Event(type, "{}");
    late.ID = "late";
    // Publish still succeeds after shutdown, but the event must bypass the memory queue, which no
    // longer has anyone to empty it.
    EXPECT_TRUE(co_await sys->Publish(late));
    EXPECT_EQ(sys->Queue.Size(), 0u);
  };
  Run(flow());

  auto popped = Run(sys->Redis->PopEvents(type, 10));
  ASSERT_TRUE(popped);
  std::vector<std::string> ids;
  for (const auto& e : *popped) ids.push_back(e.ID);
  // Sorted because the order in which events reach Redis is not part of this check, only that none
  // is lost or doubled.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"held-0", "held-1", "held-2", "late"}));
  (void)testsupport::Await(client->Command("DEL", key));
}

TEST_F(EventSystemTest, ShutdownProcessesTheQueueAndWaitsForTheRowInserts) {
  auto client = Make();
  auto sys = System(client);
  // The four workers use the test's io_context, so they make progress only while Run drives it.
  sys->Start(4, io.get_executor());
  constexpr int kEvents = 40;
  auto flow = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kEvents; ++i) {
      events::Event e = Event("traffic:metrics", R"({"status_2xx":1})");
      e.ID = "evt_shutdown_" + std::to_string(i);
      EXPECT_TRUE(co_await sys->Publish(e));
    }
    co_await sys->Shutdown();
    // Shutdown returns only after the row inserts it started have ended.
    for (const auto& h : sys->Workers) {
      // Workers holds the handlers by their base type; the insert count exists on the concrete
      // writer, hence the cast.
      if (auto* w = dynamic_cast<events::DatabaseWriter*>(h.get())) {
        // Checked inside the coroutine, straight after Shutdown. After Run it would prove nothing,
        // since Run itself waits for detached inserts and would hide a Shutdown that returned too
        // early.
        EXPECT_EQ(w->PendingInserts(), 0);
      }
    }
    EXPECT_EQ(sys->Queue.Size(), 0u);
  };
  testing::internal::CaptureStderr();
  Run(flow());  // returns once the workers and the inserts have ended
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(sys->Bus.RunningWorkers(), 0);
  // One row per event, 40 in all: fewer would mean that an event was dropped or its insert cut
  // off. The captured log is printed to show why.
  EXPECT_EQ(Rows(), kEvents) << log;
  EXPECT_NE(log.find("Event system stopped"), std::string::npos) << log;
  (void)testsupport::Await(client->Command("DEL", "cache:traffic:metrics:" + node));
}

}  // namespace
