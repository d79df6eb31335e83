#pragma once
// One connection's life: it waits for a request, reads its header, routes
// it, runs the chain (which pulls the body on demand), writes the answer
// and decides whether another request may follow. The open connections are
// kept in a set for the server's graceful stop.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/connection_limit.h"
#include "http/router.h"
#include "http/server.h"

namespace http {

// One connection as Drain sees it. Its fields are touched only on the
// connection's own context; the set's membership is under the set's lock.
struct ConnSlot {
  explicit ConnSlot(boost::asio::any_io_executor e) : ex(std::move(e)) {}
  boost::asio::any_io_executor ex;
  boost::beast::tcp_stream* stream = nullptr;  // null once the session has ended
  bool busy = false;                           // a request has begun and is not answered yet
};

// The open connections of a server, for its graceful stop.
class SessionSet {
 public:
  std::atomic<bool> draining{false};

  std::shared_ptr<ConnSlot> Add(boost::asio::any_io_executor ex) {
    auto slot = std::make_shared<ConnSlot>(std::move(ex));
    std::lock_guard lock(mu_);
    slots_.insert(slot);
    return slot;
  }
  void Remove(const std::shared_ptr<ConnSlot>& slot) {
    std::lock_guard lock(mu_);
    slots_.erase(slot);
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return slots_.size();
  }
  // Runs fn on each open connection, on that connection's own context.
  template <class Fn>
  void Each(Fn fn) {
    std::vector<std::shared_ptr<ConnSlot>> all;
    {
      std::lock_guard lock(mu_);
      all.assign(slots_.begin(), slots_.end());
    }
    for (auto& slot : all)
      boost::asio::post(slot->ex, [slot, fn] {
        if (slot->stream != nullptr) fn(*slot);
      });
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<ConnSlot>> slots_;
};

// Bytes that have arrived on the connection and were not read yet.
size_t pending(boost::beast::tcp_stream& stream);

// Serves the connection `socket` from `peer` until it ends; `ticket` holds
// its place under the connection caps; `load` is its I/O thread's.
boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, boost::asio::ip::address peer,
                                     ConnectionLimiter::Ticket ticket, const Router& router,
                                     const ServerOptions& opts, std::shared_ptr<SessionSet> sessions,
                                     IoLoad& load);

}  // namespace http
