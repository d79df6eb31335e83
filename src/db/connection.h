#pragma once
// One PostgreSQL connection of the pool: libpq's connection, watched by an
// Asio descriptor while an operation runs, opened without blocking within a
// deadline, and the waits on its socket. A detail of db/pool.h; the
// statements it runs are db/statement.h.

#include <libpq-fe.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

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

// libpq owns the socket; the descriptor only watches it, on the executor of
// the coroutine running the current operation, and exists only during that
// operation: a lease (a transaction) may move between executors, and an
// executor may go away between two statements. It is always release()d,
// never closed.
struct Conn {
  PGconn* pg = nullptr;
  std::optional<boost::asio::posix::stream_descriptor> sock;
  bool busy = false;    // a statement was sent and its results not all read
                        // (in the idle list: the ROLLBACK of a dropped Tx)
  bool broken = false;  // transport failure or time-out: never reuse
  // Statement text -> name of the statement prepared for it on this
  // connection, so the server parses and plans each text once.
  std::unordered_map<std::string, std::string> prepared;

  void detach() {
    if (sock) {
      sock->release();
      sock.reset();
    }
  }
  ~Conn() {
    detach();
    if (pg != nullptr) PQfinish(pg);
  }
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

// Waits until the connection's socket is ready for `what`.
boost::asio::awaitable<boost::system::error_code> waitFor(Conn& c, Wait what);

// Decrypted bytes can sit inside OpenSSL while the socket shows nothing to
// read; waiting then would hang until the deadline.
bool sslPending(PGconn* pg);

// Opens a connection with the pool's parameters, in non-blocking mode,
// within `timeout`.
boost::asio::awaitable<core::Result<ConnPtr>> openConnection(const ConnInfo& info, core::Duration timeout);

// Something to read on an idle connection means the server has ended the
// session (terminated backend, shutdown, idle timeout); it is not worth
// keeping either way.
bool idleSound(Conn& c);

}  // namespace db::detail
