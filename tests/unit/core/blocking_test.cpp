#include "core/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "support/run.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testsupport::Await;

asio::awaitable<std::optional<std::string>> walkWithin(core::Duration limit, std::string root) {
  auto job = [root](std::stop_token) { return root + " done"; };
  co_return co_await blocking::RunWithin(blocking::FilePool(), limit, job);
}

TEST(RunWithin, HandsBackTheResultOfAJobThatFinishesInTime) {
  asio::io_context ioc;
  auto got = Await(ioc, walkWithin(5s, "/home/alice"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "/home/alice done");
}

// The caller goes on at the limit while the job is stuck; the job keeps
// what it captured, is asked to stop, and finishes later without the caller.
TEST(RunWithin, GoesOnAtTheLimitAndLetsTheStuckJobFinishAlone) {
  asio::io_context ioc;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<bool> sawStop;

  auto op = [&]() -> asio::awaitable<std::optional<int>> {
    auto job = [released, &sawStop, text = std::string(64, 'x')](std::stop_token st) {
      released.wait();
      sawStop.set_value(st.stop_requested());
      return static_cast<int>(text.size());
    };
    co_return co_await blocking::RunWithin(blocking::FilePool(), 50ms, job);
  };
  // The job is released only after the caller has gone on: waiting for it
  // would hang here.
  auto got = Await(ioc, op());
  EXPECT_FALSE(got.has_value());

  release.set_value();
  auto stop = sawStop.get_future();
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(stop.get());
}

// Two stuck jobs occupy both file threads: a third one never starts, and
// its caller still goes on at its limit.
TEST(RunWithin, AJobQueuedBehindStuckOnesDoesNotRun) {
  asio::io_context ioc;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};

  auto op = [&]() -> asio::awaitable<int> {
    auto stuck = [released](std::stop_token) {
      released.wait();
      return 0;
    };
    auto queued = [&ran](std::stop_token) { return ++ran; };
    int timedOut = 0;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await blocking::RunWithin(blocking::FilePool(), 20ms, stuck);
      if (!r) ++timedOut;
    }
    auto r = co_await blocking::RunWithin(blocking::FilePool(), 20ms, queued);
    if (!r) ++timedOut;
    co_return timedOut;
  };
  EXPECT_EQ(Await(ioc, op()), 3);
  release.set_value();

  // Once the file threads are free again, new work runs and the dropped job
  // has not.
  auto after = [&]() -> asio::awaitable<std::optional<int>> {
    auto probe = [&ran](std::stop_token) { return ran.load(); };
    co_return co_await blocking::RunWithin(blocking::FilePool(), 10s, probe);
  };
  auto seen = Await(ioc, after());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, 0);
}

}  // namespace
