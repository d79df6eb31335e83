// The connection caps: per client address and in all, given back when a
// connection's ticket goes, and exact when many threads take and give.

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http/connection_limit.h"

namespace {

using http::ConnectionLimiter;
namespace ip = boost::asio::ip;

TEST(ConnectionLimiter, CapsPerAddressAndInAll) {
  // Five connections in all, two per address.
  auto lim = ConnectionLimiter::Create(5, 2);
  const auto a = ip::make_address("127.0.0.1");
  const auto mappedA = ip::make_address("::ffff:127.0.0.1");
  const auto b = ip::make_address("127.0.0.2");
  const auto c = ip::make_address("::1");
  ConnectionLimiter::Refusal why;

  std::vector<ConnectionLimiter::Ticket> held;
  held.push_back(lim->Acquire(a, why));
  held.push_back(lim->Acquire(mappedA, why));  // the same client
  ASSERT_TRUE(held[0] && held[1]);
  // The total is only 2 of 5 at this point, so the refusal can come from the address's own cap
  // alone, as perClient confirms.
  EXPECT_FALSE(lim->Acquire(a, why));
  EXPECT_TRUE(why.perClient);
  held.push_back(lim->Acquire(b, why));
  held.push_back(lim->Acquire(b, why));
  held.push_back(lim->Acquire(c, why));
  for (auto& t : held) ASSERT_TRUE(t);
  EXPECT_EQ(lim->Total(), 5u);
  // This address has no connection yet, so only the full total (2 + 2 + 1) can refuse it.
  EXPECT_FALSE(lim->Acquire(ip::make_address("127.0.0.9"), why)) << "the total cap";
  EXPECT_FALSE(why.perClient);

  held.erase(held.begin());  // one of a's connections ends
  EXPECT_EQ(lim->OpenFrom(a), 1u);
  // The returned ticket is a temporary that dies at the end of this statement, so the total goes
  // from 4 to 5 and back to 4.
  EXPECT_TRUE(lim->Acquire(a, why)) << "a place was given back";  // the ticket goes at once again
  // The moved-from ticket stays in the vector and is destroyed by clear; it must not give back the
  // place that now belongs to `moved`.
  auto moved = std::move(held.back());
  held.clear();
  EXPECT_EQ(lim->Total(), 1u) << "a moved ticket is counted once";
  // Assigning over a live ticket has to release its place, just as destroying it does.
  moved = ConnectionLimiter::Ticket{};
  EXPECT_EQ(lim->Total(), 0u);
  EXPECT_EQ(lim->OpenFrom(a) + lim->OpenFrom(b) + lim->OpenFrom(c), 0u);
}

TEST(ConnectionLimiter, RefusalsAreLoggedOnceASecondPerAddress) {
  auto lim = ConnectionLimiter::Create(10, 1);
  const auto a = ip::make_address("10.0.0.1");
  const auto b = ip::make_address("10.0.0.2");
  const auto t0 = ConnectionLimiter::Clock::now();
  ConnectionLimiter::Refusal ignored;
  // These two tickets fill the single place of each address and stay alive to the end, so every
  // later Acquire is refused.
  auto ha = lim->Acquire(a, ignored, t0);
  auto hb = lim->Acquire(b, ignored, t0);
  // The cases run in order against one limiter and build on each other: a is logged at 0, silent
  // at 500 and 999, and due again at 1000. b has its own clock, so 1200 is only 600 ms after its
  // first line.
  struct Case {
    const ip::address* who;
    int ms;
    bool log;
  } cases[] = {{&a, 0, true}, {&a, 500, false}, {&b, 600, true}, {&a, 999, false}, {&a, 1000, true}, {&b, 1200, false}};
  for (const auto& c : cases) {
    ConnectionLimiter::Refusal why;
    EXPECT_FALSE(lim->Acquire(*c.who, why, t0 + std::chrono::milliseconds(c.ms)));
    EXPECT_EQ(why.log, c.log) << c.who->to_string() << " at " << c.ms << " ms";
  }
}

TEST(ConnectionLimiter, CountStaysExactUnderConcurrency) {
  auto lim = ConnectionLimiter::Create(1000000, 64);
  std::vector<std::thread> threads;
  std::atomic<int> overCap{0};
  for (int t = 0; t < 8; ++t) {
    // The loop goes on changing t while threads start, so it is captured by value; the rest is
    // shared by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      const auto addr = ip::make_address(t % 2 == 0 ? "192.0.2.1" : "192.0.2.2");
      std::vector<ConnectionLimiter::Ticket> mine;
      for (int i = 0; i < 20000; ++i) {
        ConnectionLimiter::Refusal why;
        if (auto tk = lim->Acquire(addr, why)) mine.push_back(std::move(tk));
        if (lim->OpenFrom(addr) > 64) overCap++;
        if (mine.size() > 10 || i % 3 == 0) mine.clear();
      }
    });
  }
  // Each thread's remaining tickets die with its `mine`, so after the joins the counts must be
  // back at zero.
  for (auto& th : threads) th.join();
  EXPECT_EQ(overCap.load(), 0);
  EXPECT_EQ(lim->Total(), 0u);
  EXPECT_EQ(lim->OpenFrom(ip::make_address("192.0.2.1")), 0u);
}

}  // namespace
