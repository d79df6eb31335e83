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

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> Run(F fn) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      Pool(), [fn = std::move(fn)]() mutable -> boost::asio::awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

}  // namespace blocking
