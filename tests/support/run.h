#pragma once
// Running a coroutine to its end from a test, with a bound: a coroutine that
// is still waiting after the bound fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace testsupport {

namespace asio = boost::asio;

// Long enough for any single step of a test against local services; short
// enough that a lost wake-up ends the test well before CTest's own limit.
inline constexpr std::chrono::seconds kAwaitBound{60};

// ASSERT_* cannot be used in a coroutine (they `return`); CO_ASSERT stops
// the coroutine by throwing, and Run reports the failure at its line.
struct Stop {
  const char* what;
  const char* file;
  int line;
};
#define CO_ASSERT(cond) \
  if (!(cond)) throw ::testsupport::Stop { #cond, __FILE__, __LINE__ }

// Runs op on io (restarted first, so one context can serve several calls)
// until the context runs out of work, as io.run() would, and returns op's
// value or rethrows its exception. Throws when the context is still busy
// after the bound; gtest reports that as a failure of the test.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> op, std::chrono::nanoseconds bound = kAwaitBound) {
  std::exception_ptr err;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    err = e;
    if (!e) out.emplace(std::move(v));
  });
  io.restart();
  io.run_for(bound);
  if (!io.stopped()) {
    io.stop();
    throw std::runtime_error("still running after " + std::to_string(bound.count() / 1000000) + " ms");
  }
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

namespace detail {
inline asio::awaitable<bool> doneAfter(asio::awaitable<void> a) {
  co_await std::move(a);
  co_return true;
}
}  // namespace detail

inline void Await(asio::io_context& io, asio::awaitable<void> op,
                  std::chrono::nanoseconds bound = kAwaitBound) {
  (void)Await(io, detail::doneAfter(std::move(op)), bound);
}

// The same on a fresh io_context of its own.
template <class T>
T Await(asio::awaitable<T> op, std::chrono::nanoseconds bound = kAwaitBound) {
  asio::io_context io;
  return Await(io, std::move(op), bound);
}

// Runs a test body written as a coroutine; a CO_ASSERT that failed is
// reported at its line, any other exception fails the test with its text.
inline void Run(asio::awaitable<void> body, std::chrono::nanoseconds bound = kAwaitBound) {
  try {
    Await(std::move(body), bound);
  } catch (const Stop& s) {
    ADD_FAILURE_AT(s.file, s.line) << "assertion failed: " << s.what;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
}

// The bound of a polling loop in a test coroutine:
//   Deadline until("the blocked BLPOP");
//   while (!blocked()) co_await until.Pause(10ms);
// Pause throws, failing the test with what the loop waited for, once the
// limit has passed.
class Deadline {
 public:
  explicit Deadline(std::string what, std::chrono::nanoseconds limit = std::chrono::seconds(10))
      : what_(std::move(what)), limit_(limit), end_(std::chrono::steady_clock::now() + limit) {}

  asio::awaitable<void> Pause(std::chrono::nanoseconds pause) {
    if (std::chrono::steady_clock::now() >= end_)
      throw std::runtime_error("waited " + std::to_string(limit_.count() / 1000000) + " ms for " + what_);
    asio::steady_timer t(co_await asio::this_coro::executor, pause);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::string what_;
  std::chrono::nanoseconds limit_;
  std::chrono::steady_clock::time_point end_;
};

}  // namespace testsupport
