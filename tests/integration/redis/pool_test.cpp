// The connection pool: reuse, healing, time-outs, exhaustion and use from
// several io_context threads.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/redis.h"

namespace {

namespace asio = boost::asio;
using testsupport::Must;
using testsupport::Name;
using testsupport::RedisTest;
using testsupport::sleepFor;

using namespace std::chrono_literals;

class PoolTest : public RedisTest {};

TEST_F(PoolTest, ReusesConnectionsAndClosesIdleOnes) {
  auto c = Make([](redis::Options& o) {
    o.pool_size = 1;
    o.idle_timeout = 50ms;
  });
  testsupport::Run([&]() -> asio::awaitable<void> {
    auto first = Must(co_await c->Command("CLIENT", "ID")).integer;
    EXPECT_EQ(Must(co_await c->Command("CLIENT", "ID")).integer, first);
    co_await sleepFor(200ms);
    EXPECT_NE(Must(co_await c->Command("CLIENT", "ID")).integer, first);
  }());
}

// Spare connections are dialled in the background after a lease, up to
// min_idle_conns, and not beyond the pool size.
TEST_F(PoolTest, KeepsMinimumIdleConnections) {
  auto c = Make([](redis::Options& o) {
    o.pool_size = 2;
    o.min_idle_conns = 2;
  });
  testsupport::Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(c->Stats().open, 0) << "nothing is dialled before first use";
    Must(co_await c->Command("PING"));
    for (int i = 0; i < 300 && c->Stats().idle < 2; ++i) co_await sleepFor(10ms);
    auto s = c->Stats();
    EXPECT_EQ(s.idle, 2);
    EXPECT_EQ(s.open, 2);
  }());
}

// A connection killed by the server while idle: one idle for over a second
// is checked before it is lent, so even a client without retries carries
// on; one used just before is lent as it is, and its command is retried on a
// new connection.
TEST_F(PoolTest, KilledIdleConnectionHeals) {
  struct Case {
    int64_t retries;
    std::chrono::milliseconds idle;
  } cases[] = {{-1, 1100ms}, {0, 0ms}};
  for (const auto& tc : cases) {
    auto c = Make([&](redis::Options& o) {
      o.pool_size = 1;
      o.max_retries = tc.retries;
    });
    auto admin = Make();
    testsupport::Run([&]() -> asio::awaitable<void> {
      auto id = Must(co_await c->Command("CLIENT", "ID")).integer;
      EXPECT_EQ(Must(co_await admin->Command("CLIENT", "KILL", "ID", id)).integer, 1);
      co_await sleepFor(tc.idle);
      EXPECT_EQ(Must(co_await c->Command("PING")).str, "PONG") << "retries " << tc.retries;
      EXPECT_NE(Must(co_await c->Command("CLIENT", "ID")).integer, id);
    }());
  }
}

// A connection killed while its command waits for the reply: the command is
// sent again on a fresh connection.
TEST_F(PoolTest, CommandInterruptedByKillIsRetried) {
  auto c = Make([](redis::Options& o) {
    o.pool_size = 1;
    o.read_timeout = 10s;
  });
  auto admin = Make();
  const auto list = Name("wake");
  testsupport::Run([&]() -> asio::awaitable<void> {
    auto id = Must(co_await c->Command("CLIENT", "ID")).integer;
    std::optional<core::Result<redis::Reply>> popped;
    asio::co_spawn(
        co_await asio::this_coro::executor, c->Command("BLPOP", list, 8),
        [&](std::exception_ptr, core::Result<redis::Reply> r) { popped = std::move(r); });

    // Wait until the BLPOP blocks, kill its connection, then wait until the
    // retry blocks on a new one before feeding the list.
    auto blockedOn = [&](std::string which) -> asio::awaitable<bool> {
      auto list = Must(co_await admin->Command("CLIENT", "LIST", "TYPE", "normal")).str;
      for (size_t at = 0; (at = list.find("cmd=blpop", at)) != std::string::npos; ++at) {
        auto line = list.rfind('\n', at);
        auto idField = list.find("id=", line == std::string::npos ? 0 : line);
        auto clientId = std::stoll(list.substr(idField + 3));
        if ((which == "old") == (clientId == id)) co_return true;
      }
      co_return false;
    };
    testsupport::Deadline untilOld("the first BLPOP to block");
    while (!co_await blockedOn("old")) co_await untilOld.Pause(10ms);
    Must(co_await admin->Command("CLIENT", "KILL", "ID", id));
    testsupport::Deadline untilNew("the retried BLPOP to block");
    while (!co_await blockedOn("new")) co_await untilNew.Pause(10ms);
    Must(co_await admin->Command("RPUSH", list, "job"));
    testsupport::Deadline untilPopped("the retried BLPOP to return");
    while (!popped) co_await untilPopped.Pause(10ms);

    auto r = Must(std::move(*popped));
    CO_ASSERT(r.elements.size() == 2u);
    EXPECT_EQ(r.elements[1].str, "job");
  }());
}

TEST_F(PoolTest, ReadTimeoutDiscardsTheConnection) {
  auto c = Make([](redis::Options& o) {
    o.pool_size = 1;
    o.read_timeout = 200ms;
    o.max_retries = -1;
  });
  testsupport::Run([&]() -> asio::awaitable<void> {
    auto id = Must(co_await c->Command("CLIENT", "ID")).integer;
    auto r = co_await c->Command("BLPOP", Name("never"), 2);
    CO_ASSERT(!r.has_value());
    EXPECT_TRUE(core::Is(r.error(), redis::kErrTransport));
    EXPECT_TRUE(r.error().text.ends_with(": i/o timeout")) << r.error().text;
    EXPECT_NE(Must(co_await c->Command("CLIENT", "ID")).integer, id);
  }());
}

// With one connection busy in a blocking pop, a second caller waits for it:
// up to the pool time-out.
TEST_F(PoolTest, ExhaustedPoolMakesCallersWait) {
  struct Case {
    core::Duration pool_timeout;
    bool served;
  } cases[] = {{200ms, false}, {5s, true}};
  for (const auto& tc : cases) {
    auto c = Make([&](redis::Options& o) {
      o.pool_size = 1;
      o.pool_timeout = tc.pool_timeout;
      o.read_timeout = 5s;
    });
    std::optional<core::Result<redis::Reply>> blocker, waiter;
    testsupport::Run([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The blocker takes the only place first (it is dialling when the
      // waiter asks).
      asio::co_spawn(
          ex, c->Command("BLPOP", Name("empty"), 1),
          [&](std::exception_ptr, core::Result<redis::Reply> r) { blocker = std::move(r); });
      asio::co_spawn(ex, c->Command("PING"), [&](std::exception_ptr, core::Result<redis::Reply> r) {
        waiter = std::move(r);
      });
      co_return;
    }());
    ASSERT_TRUE(blocker && waiter);
    EXPECT_TRUE(Must(std::move(*blocker)).IsNil());
    if (tc.served) {
      EXPECT_EQ(Must(std::move(*waiter)).str, "PONG");
    } else {
      ASSERT_FALSE(waiter->has_value());
      EXPECT_EQ(waiter->error().text, "redis: connection pool timeout");
      EXPECT_TRUE(core::Is(waiter->error(), redis::kErrPoolTimeout));
    }
  }
}

// A connection stays with the context that used it last; another context
// takes it over, and it outlives every context that used it.
TEST_F(PoolTest, OneConnectionServesContextsInTurnAndOutlivesThem) {
  auto c = Make([](redis::Options& o) { o.pool_size = 1; });
  int64_t id = 0;
  auto sameConnection = [&]() -> asio::awaitable<void> {
    auto got = Must(co_await c->Command("CLIENT", "ID")).integer;
    if (id == 0) id = got;
    EXPECT_EQ(got, id);
    EXPECT_EQ(Must(co_await c->Command("CLIENT", "ID")).integer, id);
  };
  testsupport::Run(sameConnection());  // its context is gone after this
  testsupport::Run(sameConnection());

  asio::io_context a, b;
  for (auto* ioc : {&a, &b, &a, &b}) {
    asio::co_spawn(*ioc, sameConnection(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ioc->restart();
    ioc->run();
  }
  EXPECT_EQ(c->Stats().open, 1);
}

// One client, two io_context threads, many more coroutines than
// connections: every increment lands exactly once.
TEST_F(PoolTest, SharedByTwoIoContextThreads) {
  auto c = Make([](redis::Options& o) { o.pool_size = 4; });
  const auto key = Name("counter");
  constexpr int kPerThread = 100, kIncrs = 10, kPiped = 10;
  std::atomic<int> failures{0};

  auto worker = [&] {
    asio::io_context ioc;
    for (int i = 0; i < kPerThread; ++i) {
      asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            for (int k = 0; k < kIncrs; ++k) {
              if (!co_await c->Command("INCR", key)) ++failures;
            }
            std::vector<std::vector<std::string>> cmds(kPiped, {"INCR", key});
            auto r = co_await c->Pipeline(cmds);
            if (!r || r->size() != size_t{kPiped}) ++failures;
          },
          [&](std::exception_ptr e) {
            if (e) ++failures;
          });
    }
    ioc.run();
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();

  EXPECT_EQ(failures.load(), 0);
  testsupport::Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(Must(co_await c->Command("GET", key)).str,
              std::to_string(2 * kPerThread * (kIncrs + kPiped)));
    co_await c->Command("DEL", key);
  }());
}

}  // namespace
