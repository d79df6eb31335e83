// Publish/subscribe round trips.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "support/redis.h"

namespace {

namespace asio = boost::asio;
using testsupport::Must;
using testsupport::Name;
using testsupport::RedisTest;
using testsupport::sleepFor;

using namespace std::literals;

// Checks that published messages reach a subscription, that closing it ends Next, and that it
// recovers when its connection is killed. Commands go through the client, while messages are read
// from the object Subscribe returns. Where Next has to wait while the test acts, it is spawned on
// the same executor and its handler stores the result in an optional, which the test polls under a
// Deadline.
class SubscriptionTest : public RedisTest {};

TEST_F(SubscriptionTest, DeliversMessagesOfEveryChannelInOrder) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto a = Name("a"), b = Name("b");
    std::vector<std::string> channels{a, b};
    auto sub = Must(co_await c->Subscribe(channels));

    // PUBLISH answers the number of receivers, so 1 shows that the subscription is already active
    // when Subscribe returns. The three messages are sent before the first Next and must be kept
    // until it reads them.
    EXPECT_EQ(Must(co_await c->Command("PUBLISH", a, "hello")).integer, 1);
    EXPECT_EQ(Must(co_await c->Command("PUBLISH", b, "x\0y\r\n"s)).integer, 1);
    EXPECT_EQ(Must(co_await c->Command("PUBLISH", a, "again")).integer, 1);

    auto m1 = Must(co_await sub->Next());
    auto m2 = Must(co_await sub->Next());
    auto m3 = Must(co_await sub->Next());
    EXPECT_EQ(m1.channel, a);
    EXPECT_EQ(m1.payload, "hello");
    EXPECT_EQ(m2.channel, b);
    EXPECT_EQ(m2.payload, "x\0y\r\n"s);
    EXPECT_EQ(m3.payload, "again");

    sub->Close();
    // Next after Close must return kErrClosed instead of waiting for a message that cannot come.
    auto after = co_await sub->Next();
    CO_ASSERT(!after.has_value());
    EXPECT_TRUE(core::Is(after.error(), redis::kErrClosed));
  }());
}

TEST_F(SubscriptionTest, CloseEndsAWaitingNext) {
  auto c = Make();
  // Declared outside the coroutine, so the handler can still write to it and the checks after Run
  // can read it.
  std::optional<core::Result<redis::Subscription::Message>> got;
  testsupport::Run([&]() -> asio::awaitable<void> {
    std::vector<std::string> channels{Name("quiet")};
    auto sub = Must(co_await c->Subscribe(channels));
    // Awaiting Next here would block this coroutine, and Close would never be reached.
    asio::co_spawn(co_await asio::this_coro::executor, sub->Next(),
                   [&](std::exception_ptr, core::Result<redis::Subscription::Message> r) {
                     got = std::move(r);
                   });
    co_await sleepFor(20ms);  // let Next start waiting
    sub->Close();
    testsupport::Deadline until("Next to end after Close");
    while (!got) co_await until.Pause(5ms);
  }());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(core::Is(got->error(), redis::kErrClosed));
}

// The subscription's connection is killed: Next dials again, subscribes
// anew and delivers what is published afterwards.
TEST_F(SubscriptionTest, ResubscribesAfterKilledConnection) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto ch = Name("ch");
    auto pubsubIds = [&]() -> asio::awaitable<std::set<int64_t>> {
      std::set<int64_t> ids;
      auto list = Must(co_await c->Command("CLIENT", "LIST", "TYPE", "pubsub")).str;
      for (size_t at = 0; (at = list.find("id=", at)) != std::string::npos; at += 3) {
        // Only an id= at the start of a line is a client's id; a match inside another field is
        // passed over. stoll stops at the space after the digits.
        if (at == 0 || list[at - 1] == '\n') ids.insert(std::stoll(list.substr(at + 3)));
      }
      co_return ids;
    };
    // Other clients may be subscribed on the same server, so the ids are listed before and after
    // Subscribe, and the new one is taken as ours.
    auto before = co_await pubsubIds();
    std::vector<std::string> channels{ch};
    auto sub = Must(co_await c->Subscribe(channels));
    auto after = co_await pubsubIds();
    std::vector<int64_t> ours;
    for (auto id : after) {
      if (!before.contains(id)) ours.push_back(id);
    }
    CO_ASSERT(ours.size() == 1u);
    Must(co_await c->Command("CLIENT", "KILL", "ID", ours[0]));

    std::optional<core::Result<redis::Subscription::Message>> got;
    asio::co_spawn(co_await asio::this_coro::executor, sub->Next(),
                   [&](std::exception_ptr, core::Result<redis::Subscription::Message> r) {
                     got = std::move(r);
                   });
    // Messages published before the new SUBSCRIBE are lost by design, so
    // keep publishing until one arrives.
    testsupport::Deadline until("a message on the renewed subscription");
    while (!got) {
      co_await c->Command("PUBLISH", ch, "after-kill");
      co_await until.Pause(10ms);
    }
    // Several copies may have been published by now; only the first one delivered is checked.
    auto m = Must(std::move(*got));
    EXPECT_EQ(m.channel, ch);
    EXPECT_EQ(m.payload, "after-kill");
  }());
}

}  // namespace
