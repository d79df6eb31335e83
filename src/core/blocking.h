#pragma once
// Work that must not run on an I/O thread (hashing, file system walks,
// running programs) goes to one shared thread pool; the awaiting coroutine
// resumes on its own executor afterwards.

#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace blocking {

boost::asio::thread_pool& Pool();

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

}  // namespace blocking
