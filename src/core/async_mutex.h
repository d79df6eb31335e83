#pragma once
// A mutex a coroutine can hold across co_await: waiting for it suspends the
// coroutine instead of blocking its thread. For short critical sections
// that must span an outside call (a row update and the in-memory state that
// mirrors it). Waiters on any executor; each resumes on its own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace core {

class AsyncMutex {
 public:
  // Held until destroyed; the next waiter then gets the mutex.
  class Lock {
   public:
    Lock(Lock&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Lock& operator=(Lock&&) = delete;
    Lock(const Lock&) = delete;
    ~Lock() {
      if (m_ != nullptr) m_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Lock(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  AsyncMutex() : slot_(boost::asio::system_executor(), 1) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // The one slot holds a token while the mutex is held; a second sender
  // waits until the holder takes the token out.
  boost::asio::awaitable<Lock> Acquire() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Lock(this);
  }

 private:
  void unlock() { slot_.try_receive([](boost::system::error_code) {}); }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace core
