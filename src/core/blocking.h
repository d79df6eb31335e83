#pragma once
// Work that must not run on an I/O thread goes to a thread pool; the awaiting
// coroutine resumes on its own executor afterwards. Which pool takes what:
//
//   Pool()      short jobs that finish in milliseconds and that others wait
//               on: running a program with a time-out (health checks), a
//               file system statistic, reading one small file. Nothing that
//               walks a tree or copies a file goes here.
//   FilePool()  long file work: storage walks, the file manager's copies,
//               deletions and ZIP extraction, archives and backups. Two
//               threads, so that a large job only ever waits behind one other
//               and cannot take the threads that short jobs need.
//   (hashing)   password hashing runs on its own niced pool in
//               services/password_service.cpp, so a burst of sign-ins cannot
//               delay either of the above, nor they a sign-in.
//
// Every job has a bound: Run() for jobs bounded by their own nature (a
// program run with its time-out), RunWithin() for jobs that may take as long
// as the disk makes them, whose caller goes on without them after a limit.

#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/duration.h"

namespace blocking {

boost::asio::thread_pool& Pool();
boost::asio::thread_pool& FilePool();

// Runs fn on the given pool. Name the callable before awaiting: g++ 12
// destroys a lambda written inside the co_await expression twice. The
// callable stays in the caller's frame and is only referenced from the pool
// thread while the caller is suspended.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Run(boost::asio::thread_pool& pool, F&& fn) {
  using R = std::invoke_result_t<F&>;
  auto task = [f = &fn]() -> boost::asio::awaitable<R> { co_return (*f)(); };
  co_return co_await boost::asio::co_spawn(pool, task, boost::asio::use_awaitable);
}

// Runs fn on the shared pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Run(F&& fn) {
  co_return co_await Run(Pool(), fn);
}

namespace detail {

// Shared by the waiting coroutine and the pool thread, so that either may
// be the last to let go of it.
template <class F, class R>
struct TimedJob {
  TimedJob(F f, const boost::asio::any_io_executor& ex) : fn(std::move(f)), done(ex, 1) {}
  F fn;
  std::stop_source stop;
  std::optional<R> result;  // written before `done` is signalled
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
};

}  // namespace detail

// Runs fn(std::stop_token) on the given pool and waits at most `limit` for
// it; nullopt when the limit passed first. The job then owns fn (taken by
// value, with everything it captured) and finishes on its own; its token
// reports a stop request, so a loop inside it can end early. A job still
// queued when the limit passes does not run at all. As with Run, name the
// callable before awaiting.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&, std::stop_token>>> RunWithin(
    boost::asio::thread_pool& pool, core::Duration limit, F fn) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  using R = std::invoke_result_t<F&, std::stop_token>;
  static_assert(!std::is_void_v<R>, "RunWithin needs a result to tell completion by");

  auto ex = co_await asio::this_coro::executor;
  auto job = std::make_shared<detail::TimedJob<F, R>>(std::move(fn), ex);
  asio::post(pool, [job] {
    if (!job->stop.stop_requested()) job->result.emplace(job->fn(job->stop.get_token()));
    job->done.try_send(boost::system::error_code{});
  });
  asio::steady_timer timer(ex, limit);
  auto first = co_await (job->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) {
    job->stop.request_stop();
    co_return std::nullopt;
  }
  co_return std::move(job->result);
}

}  // namespace blocking
