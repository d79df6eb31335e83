#pragma once
// Shared by the Redis integration tests: the server under test comes from
// QM_TEST_REDIS_ADDR ("127.0.0.1:56501"); tests skip when it is unset.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "redis/client.h"

namespace redistest {

namespace asio = boost::asio;

// Options for the server named by the environment variable, or nullopt.
inline std::optional<redis::Options> OptionsFrom(const char* var) {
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

// ASSERT_* cannot be used in a coroutine (they `return`); CO_ASSERT stops
// the coroutine by throwing and RunCoro reports the failure at its line.
struct Stop {
  const char* what;
  const char* file;
  int line;
};
#define CO_ASSERT(cond)                  \
  if (!(cond)) throw ::redistest::Stop { \
#cond, __FILE__, __LINE__          \
    }

// Runs the coroutine on a fresh io_context until it ends; rethrows.
inline void RunCoro(asio::awaitable<void> a) {
  asio::io_context ioc;
  std::exception_ptr err;
  asio::co_spawn(ioc, std::move(a), [&](std::exception_ptr e) { err = e; });
  ioc.run();
  if (!err) return;
  try {
    std::rethrow_exception(err);
  } catch (const Stop& s) {
    ADD_FAILURE_AT(s.file, s.line) << "assertion failed: " << s.what;
  }
}

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = OptionsFrom("QM_TEST_REDIS_ADDR");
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

}  // namespace redistest
