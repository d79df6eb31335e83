// The in-memory queue and the bus: the publisher never waits, a full buffer
// spills into the overflow store, and one failing handler does not keep the
// others from an event.

#include "events/event_bus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "events/handlers.h"
#include "support/run.h"

namespace {

namespace asio = boost::asio;

using testsupport::Await;

// An overflow store that records pushes, or fails them.
class FakeOverflow final : public events::RedisAdapter {
 public:
  asio::awaitable<core::Result<std::vector<events::Event>>> PopEvents(events::EventType, int64_t) override {
    co_return std::vector<events::Event>{};
  }
  asio::awaitable<core::Status> PublishEvent(events::EventType, events::Event) override { co_return core::Status{}; }
  asio::awaitable<core::Status> PushEvent(events::EventType type, events::Event e) override {
    if (fail) co_return core::Fail("push event to Redis: connection refused");
    pushed.push_back(type + "/" + e.ID);
    co_return core::Status{};
  }
  bool fail = false;
  std::vector<std::string> pushed;
};

events::Event event(std::string type, std::string id = "") {
  events::Event e;
  e.Type = std::move(type);
  e.ID = std::move(id);
  return e;
}

TEST(EventQueue, FillsIdAndTimestampOfAnEventWithout) {
  asio::io_context io;
  events::EventQueue q(io.get_executor(), 4, nullptr);
  auto before = core::Time::Now();
  ASSERT_TRUE(Await(io, q.Enqueue(event("traffic:metrics"))));
  auto got = Await(io, q.DequeueBlocking(std::chrono::milliseconds(10)));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->ID.starts_with("evt_")) << got->ID;
  // "evt_" <nanoseconds> "_" <0..9999>
  auto last = got->ID.rfind('_');
  EXPECT_LT(std::stoll(got->ID.substr(last + 1)), 10000);
  EXPECT_GE(got->Timestamp, before);
  EXPECT_FALSE(Await(io, q.DequeueBlocking(std::chrono::milliseconds(10)))) << "an empty queue times out";
}

TEST(EventQueue, AFullBufferSpillsIntoTheOverflowStoreOrFails) {
  struct Case {
    const char* name;
    bool withStore;
    bool storeFails;
    const char* error;  // of Publish; nullptr for success
  };
  const Case cases[] = {
      {"overflow pushed", true, false, nullptr},
      {"overflow failing", true, true, "failed to publish event: queue overflow: push event to Redis: connection refused"},
      {"no overflow store", false, false, "failed to publish event: queue full and no Redis fallback"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    FakeOverflow store;
    store.fail = tc.storeFails;
    events::EventQueue q(io.get_executor(), 2, tc.withStore ? &store : nullptr);
    events::EventBus bus(q);
    ASSERT_TRUE(Await(io, bus.Publish(event("system:metrics", "a"))));
    ASSERT_TRUE(Await(io, bus.Publish(event("system:metrics", "b"))));
    auto st = Await(io, bus.Publish(event("traffic:metrics", "c")));
    if (tc.error == nullptr) {
      EXPECT_TRUE(st);
      EXPECT_EQ(store.pushed, std::vector<std::string>{"traffic:metrics/c"});
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text, tc.error);
    }
    // The buffer still holds the first two, in order; the third is not in it.
    EXPECT_EQ(Await(io, q.DequeueBlocking(std::chrono::milliseconds(5)))->ID, "a");
    EXPECT_EQ(Await(io, q.DequeueBlocking(std::chrono::milliseconds(5)))->ID, "b");
    EXPECT_FALSE(Await(io, q.DequeueBlocking(std::chrono::milliseconds(5))));
  }
}

TEST(EventQueue, AnEventWithoutTypeIsRefused) {
  asio::io_context io;
  events::EventQueue q(io.get_executor(), 2, nullptr);
  events::EventBus bus(q);
  auto st = Await(io, bus.Publish(event("")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "failed to publish event: event type required");
  EXPECT_FALSE(Await(io, q.DequeueBlocking(std::chrono::milliseconds(5))));
}

// A handler that records what it saw, and fails when told to.
class Recorder final : public events::EventHandler {
 public:
  Recorder(std::string name, std::vector<std::string> types, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), types_(std::move(types)), log_(log), fail_(fail) {}
  bool CanHandle(const events::EventType& t) const override {
    for (const auto& x : types_)
      if (x == t) return true;
    return false;
  }
  asio::awaitable<core::Status> Handle(const events::Event& e) override {
    log_.push_back(name_ + ":" + e.ID);
    if (fail_) co_return core::Fail("boom");
    co_return core::Status{};
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<std::string> types_;
  std::vector<std::string>& log_;
  bool fail_;
};

TEST(EventBus, AFailingHandlerIsLoggedAndTheNextStillRuns) {
  asio::io_context io;
  events::EventQueue q(io.get_executor(), 16, nullptr);
  events::EventBus bus(q);
  std::vector<std::string> seen;
  Recorder failing("First", {"traffic:metrics"}, seen, true);
  Recorder second("Second", {"traffic:metrics", "nginx:runtime:metrics"}, seen);
  ASSERT_TRUE(bus.RegisterHandler(&failing));
  ASSERT_TRUE(bus.RegisterHandler(&second));
  EXPECT_FALSE(bus.RegisterHandler(nullptr));

  testing::internal::CaptureStderr();
  Await(io, bus.Process(event("traffic:metrics", "e1")));
  // A type outside the five known ones has no handlers at all.
  Await(io, bus.Process(event("nginx:runtime:metrics", "e2")));
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(seen, (std::vector<std::string>{"First:e1", "Second:e1"}));
  EXPECT_NE(log.find("Handler First error for event e1: boom"), std::string::npos) << log;
  EXPECT_EQ(log.find("e2"), std::string::npos) << log;
}

TEST(EventBus, WorkersHandleWhatIsPublishedAndEndWhenStopped) {
  asio::io_context io;
  events::EventQueue q(io.get_executor(), 16, nullptr);
  events::EventBus bus(q);
  std::vector<std::string> seen;
  Recorder rec("Rec", {"system:metrics"}, seen);
  ASSERT_TRUE(bus.RegisterHandler(&rec));

  testing::internal::CaptureStderr();
  bus.Start(0, io.get_executor());  // 0 starts one worker
  EXPECT_EQ(bus.RunningWorkers(), 1);
  auto publishAndStop = [&]() -> asio::awaitable<void> {
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(co_await bus.Publish(event("system:metrics", id)));
    asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(asio::use_awaitable);
    bus.Stop();
  };
  asio::co_spawn(io, publishAndStop(), asio::detached);
  io.run();  // returns once the worker has ended
  std::string log = testing::internal::GetCapturedStderr();

  EXPECT_EQ(seen, (std::vector<std::string>{"Rec:a", "Rec:b", "Rec:c"}));
  EXPECT_EQ(bus.RunningWorkers(), 0);
  EXPECT_NE(log.find("Starting event bus with 1 workers"), std::string::npos) << log;
  EXPECT_NE(log.find("Event worker 0 started"), std::string::npos) << log;
  EXPECT_NE(log.find("Event worker 0 stopped"), std::string::npos) << log;
}

}  // namespace
