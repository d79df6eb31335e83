#pragma once
// One PostgreSQL connection of the pool: libpq's connection, watched by an
// Asio descriptor kept per executor, opened without blocking within a
// deadline, and the waits on its socket. A detail of db/pool.h; the
// statements it runs are db/statement.h.

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "db/conninfo.h"
#include "db/pool.h"

namespace db::detail {

using Wait = boost::asio::posix::descriptor_base::wait_type;

// Whether an execution context still runs its services. A descriptor or
// timer must not be touched once its context is gone (tests make and drop
// an io_context per call while the pool keeps its connections): the
// context's shutdown clears `alive` under `mu` before its reactor goes.
struct ContextLife {
  std::mutex mu;
  bool alive = true;
};

// The connection's socket as seen by the reactor of one executor, and the
// timer of the statement deadline on that executor. Made once and kept
// while the connection serves coroutines of the same executor, so a
// statement costs no epoll registration; moved (released and made again)
// only when a lease runs on another executor. libpq owns the socket: the
// descriptor is always release()d, never closed.
struct Watch {
  Watch(const boost::asio::any_io_executor& ex, int fd);
  boost::asio::posix::stream_descriptor sock;
  boost::asio::steady_timer timer;
  std::shared_ptr<ContextLife> life;
  // Only on the executor's thread: the generation of the deadline armed
  // last (a timer handler of an earlier one does nothing), and whether it
  // has passed.
  uint64_t armed = 0;
  bool expired = false;
};

struct Conn {
  PGconn* pg = nullptr;
  std::shared_ptr<Watch> watch;
  bool busy = false;    // a statement was sent and its results not all read
                        // (in the idle list: the ROLLBACK of a dropped Tx)
  bool broken = false;  // transport failure or time-out: never reuse
  bool noticed = false;  // the server sent a notice or error (see idleSound)
  // Statement text -> name of the statement prepared for it on this
  // connection, so the server parses and plans each text once. Looked up
  // by the caller's text without copying it.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;

  // The watch on `ex`: the one there is when it is on `ex` already.
  Watch& watchOn(const boost::asio::any_io_executor& ex);
  void detach();
  ~Conn();
};

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); one line reads better in logs and answers.
std::string oneLine(std::string_view text);

// The connection's own error text, on one line; `fallback` when it has none.
core::Error connError(PGconn* pg, std::string_view fallback);

// The result of `op`, or nullopt when it did not finish within `d` (it is
// then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> withDeadline(boost::asio::awaitable<T> op, core::Duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(d);
  auto r = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Waits until the connection's socket is ready for `what`, on the watch the
// statement runs on; fails at once once the deadline has passed.
boost::asio::awaitable<boost::system::error_code> waitFor(Conn& c, Wait what);

// Decrypted bytes can sit inside OpenSSL while the socket shows nothing to
// read; waiting then would hang until the deadline.
bool sslPending(PGconn* pg);

// Opens a connection with the pool's parameters, in non-blocking mode,
// within `timeout`.
boost::asio::awaitable<core::Result<ConnPtr>> openConnection(const ConnInfo& info, core::Duration timeout);

// Something to read on an idle connection means the server has ended the
// session (terminated backend, shutdown, idle timeout); it is not worth
// keeping either way. Checked with one non-blocking read through libpq:
// what the server sends to an idle session reaches the notice processor.
bool idleSound(Conn& c);

}  // namespace db::detail
