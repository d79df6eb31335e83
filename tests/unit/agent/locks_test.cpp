#include "agent/locks.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using agent::LockKey;

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Runs jobs side by side; each takes its keys, notes when it ran, holds
// them a moment.
struct Trace {
  std::vector<std::string> events;
};

asio::awaitable<void> job(agent::Locks& locks, Trace& t, std::string name, std::vector<LockKey> keys) {
  auto held = co_await locks.Acquire(std::move(keys));
  t.events.push_back(name + "+");
  co_await nap(std::chrono::milliseconds(20));
  t.events.push_back(name + "-");
}

Trace runAll(agent::Locks& locks, std::vector<std::pair<std::string, std::vector<LockKey>>> jobs) {
  asio::io_context io;
  Trace t;
  for (auto& [name, keys] : jobs) asio::co_spawn(io, job(locks, t, name, keys), asio::detached);
  io.run_for(std::chrono::seconds(10));
  return t;
}

TEST(AgentLocks, SameResourceRunsOneAtATimeOthersSideBySide) {
  agent::Locks locks;
  auto t = runAll(locks, {{"a", {LockKey::Site("s1")}}, {"b", {LockKey::Site("s1")}}, {"c", {LockKey::Site("s2")}}});
  auto at = [&](const std::string& e) { return std::find(t.events.begin(), t.events.end(), e) - t.events.begin(); };
  ASSERT_EQ(t.events.size(), 6u);
  // a and b never overlap; c starts while a holds s1.
  EXPECT_LT(at("a-"), at("b+"));
  EXPECT_LT(at("c+"), at("a-"));
  EXPECT_EQ(locks.Size(), 0u);  // entries go once nobody holds or waits
}

TEST(AgentLocks, OverlappingSetsInOppositeOrderDoNotDeadlock) {
  agent::Locks locks;
  // Asked in opposite orders: taken in the one fixed order, so both finish.
  auto t = runAll(locks, {{"x", {LockKey::Nginx(), LockKey::Site("s"), LockKey::User("u")}},
                          {"y", {LockKey::User("u"), LockKey::Site("s"), LockKey::Nginx()}},
                          {"z", {LockKey::Nginx(), LockKey::Nginx()}}});  // a duplicate counts once
  EXPECT_EQ(t.events.size(), 6u);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(AgentLocks, OrderIsUserSiteNginxMariaDB) {
  EXPECT_LT(LockKey::User("zz"), LockKey::Site("aa"));
  EXPECT_LT(LockKey::Site("zz"), LockKey::Nginx());
  EXPECT_LT(LockKey::Nginx(), LockKey::MariaDB());
  EXPECT_EQ(LockKey::User("alice").Text(), "user:alice");
}

}  // namespace
