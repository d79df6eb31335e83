#pragma once
// One connection to Redis. Between uses it is parked: a bare descriptor with
// its decoder, tied to no executor, so that any io_context thread can take
// it next and none has to outlive it. In use it is a socket on the executor
// of the coroutine that leased it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/error.h"
#include "redis/options.h"
#include "redis/reply.h"

namespace redis::detail {

inline constexpr std::size_t kReadChunk = 32 * 1024;

struct Parked {
  Parked();
  ~Parked();  // closes fd when it still holds one
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  int fd = -1;
  bool v6 = false;
  ReplyReader reader;
  std::string local, remote;  // both ends, for error texts
  std::unique_ptr<char[]> buf;  // kReadChunk bytes
};

// Whether the peer of an idle descriptor is still there: no end of stream
// and no unsolicited bytes waiting. Catches connections that Redis closed
// (restart, CLIENT KILL, its own idle time-out) before a command is lost
// on them.
bool StillOpen(int fd);

class Conn {
 public:
  Conn(const boost::asio::any_io_executor& ex, std::unique_ptr<Parked> p);
  Conn(boost::asio::ip::tcp::socket sock, std::unique_ptr<Parked> p);

  // Writes `out` (one or many formatted commands) and reads n replies, each
  // phase under its own deadline.
  boost::asio::awaitable<core::Result<std::vector<Reply>>> Exchange(std::string_view out,
                                                                    std::size_t n,
                                                                    core::Duration write_timeout,
                                                                    core::Duration read_timeout);
  boost::asio::awaitable<core::Status> Write(std::string_view out, core::Duration timeout);
  // Reads until `out` holds n replies; without a timeout it waits for good
  // (subscriptions).
  boost::asio::awaitable<core::Status> Read(std::size_t n, std::vector<Reply>& out,
                                            std::optional<core::Duration> timeout);

  // False after any failure or an exchange that did not finish: the stream
  // may still carry a reply that nobody will read.
  bool Reusable() const { return healthy_ && !busy_ && sock_.is_open(); }
  ~Conn();
  // Closes the socket; pending I/O completes with an error.
  void Close();
  int NativeHandle() { return sock_.native_handle(); }
  // Detaches the descriptor from this executor for the idle list; null when
  // the socket is already closed.
  std::unique_ptr<Parked> Park();

 private:
  boost::asio::awaitable<core::Status> writeAll(std::string_view out);
  size_t writeNow(std::string_view out);
  boost::asio::awaitable<core::Status> readLoop(std::size_t n, std::vector<Reply>& out);
  std::string ioText(std::string_view op, const boost::system::error_code& ec) const;
  // Bounds the phase under way: when the time is up, the socket's pending
  // operation is cancelled. disarm() ends the phase and tells whether its
  // time ran out.
  void arm(core::Duration d);
  bool disarm();

  // Shared with the deadline's handler, which may run after its phase has
  // ended and the connection has gone on to another thread or away.
  struct Deadline {
    std::mutex mu;
    uint64_t phase = 0;
    bool fired = false;
    boost::asio::ip::tcp::socket* sock = nullptr;  // null once parked or closed for good
  };

  boost::asio::ip::tcp::socket sock_;
  std::unique_ptr<Parked> st_;
  boost::asio::steady_timer timer_;
  std::shared_ptr<Deadline> deadline_ = std::make_shared<Deadline>();
  bool healthy_ = true;
  bool busy_ = false;
};

// Opens a connection on the calling coroutine's executor: connect under the
// dial time-out, then AUTH and SELECT when configured. A refused AUTH is
// Redis's error text with kErrReply.
boost::asio::awaitable<core::Result<std::unique_ptr<Conn>>> Dial(const Settings& s);

}  // namespace redis::detail
