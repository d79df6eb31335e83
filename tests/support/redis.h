#pragma once
// The Redis of the integration tests: QM_TEST_REDIS_ADDR ("127.0.0.1:56380"),
// set by scripts/test.sh; tests skip when it is unset. Test programs may run
// side by side on the same server, so tests use names of their own (Name).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/client.h"
#include "support/run.h"

namespace testsupport {

// Options for the server named by the environment variable, or nullopt.
inline std::optional<redis::Options> RedisOptionsFrom(const char* var) {
  const char* v = std::getenv(var);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::string addr(v);
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  redis::Options o;
  o.host = addr.substr(0, colon);
  o.port = addr.substr(colon + 1);
  return o;
}

inline std::optional<redis::Options> RedisOptions() { return RedisOptionsFrom("QM_TEST_REDIS_ADDR"); }

// A key or channel name of this test process, so parallel runs do not meet.
inline std::string Name(const std::string& what) {
  const auto* t = ::testing::UnitTest::GetInstance()->current_test_info();
  return "qmtest:" + std::to_string(::getpid()) + ":" + t->name() + ":" + what;
}

// The value of a Result, or an exception with its error text (fails the test).
template <class R>
auto Must(R&& r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().text);
  return std::move(*r);
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = RedisOptions();
    if (!o) GTEST_SKIP() << "QM_TEST_REDIS_ADDR is not set";
    base_ = *o;
  }

  // A client for the server under test; adjust lets a test change options.
  template <class F>
  std::shared_ptr<redis::Client> Make(F adjust) {
    redis::Options o = base_;
    adjust(o);
    return redis::Client::Create(o);
  }
  std::shared_ptr<redis::Client> Make() {
    return Make([](redis::Options&) {});
  }

  redis::Options base_;
};

// Waits on the calling coroutine's executor.
inline asio::awaitable<void> sleepFor(core::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace testsupport
