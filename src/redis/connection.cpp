/*
 * Opens TCP connections to Redis and carries commands out and replies back over them. Dial
 * connects a socket, wraps it in a Conn and sends the opening AUTH and SELECT through the same
 * Exchange that later commands use. Exchange writes first and then reads, and a failure in either
 * phase leaves the connection unfit for reuse. The deadline record is shared with timer handlers
 * that may outlive the Conn, so its fields are touched under its mutex. Park takes the descriptor
 * and decoder out of a Conn, and the constructor taking a Parked puts them on an executor again.
 */
#include "redis/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <variant>

#include "core/text.h"
#include "redis/command.h"
#include "redis/errors.h"

namespace redis::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
// Errors arrive as the first element of the awaited tuple instead of as exceptions, so the code
// below can turn them into a Status.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Races op against a timer; nullopt when the timer won. The loser is
// cancelled and finished before this returns.
template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> op, core::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // A failed Status is still a returned value, so op wins the race with it and a refused connect
  // is reported at once instead of after d.
  auto r = co_await (std::move(op) || timer.async_wait(kNoThrow));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

std::string joinHostPort(const std::string& host, const std::string& port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
  // and "6379" give "[::1]:6379".
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Connects sock to the first endpoint of host:port that accepts.
asio::awaitable<core::Status> connectTo(tcp::socket& sock, const Settings& s) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(s.host, ec);
  unsigned short port = 0;
  auto [end, perr] = std::from_chars(s.port.data(), s.port.data() + s.port.size(), port);
  // The whole text must be a number that fits 16 bits: "6379" passes, while "63x" stops early and
  // "70000" is out of range. Those go to the resolver, even when the host is an address.
  bool numericPort = perr == std::errc() && end == s.port.data() + s.port.size();
  if (!ec && numericPort) {
    endpoints.emplace_back(ip, port);
  } else {
    // Not cancellable once started: a stuck name lookup can outlast the
    // dial time-out. Addresses are the norm here.
    tcp::resolver resolver(sock.get_executor());
    auto [rec, results] = co_await resolver.async_resolve(s.host, s.port, kNoThrow);
    if (rec) {
      co_return core::Fail("dial tcp: lookup " + s.host + ": " + core::LowerFirst(rec.message()),
                           kErrTransport);
    }
    for (const auto& r : results) endpoints.push_back(r.endpoint());
  }

  // Reported as it stands only if the lookup succeeded with an empty list; otherwise the last
  // failed attempt replaces it.
  boost::system::error_code last = asio::error::host_not_found;
  std::string target = joinHostPort(s.host, s.port);
  for (const auto& ep : endpoints) {
    boost::system::error_code ignored;
    // async_connect opens a closed socket with the endpoint's own protocol, so closing first lets
    // an IPv4 address follow a failed IPv6 one.
    sock.close(ignored);
    target = endpointText(ep);
    auto [cec] = co_await sock.async_connect(ep, kNoThrow);
    if (!cec) co_return core::Status{};
    last = cec;
    // A cancelled attempt means the caller has stopped waiting, so the remaining addresses are not
    // tried.
    if (cec == asio::error::operation_aborted) break;
  }
  co_return core::Fail("dial tcp " + target + ": connect: " + core::LowerFirst(last.message()),
                       kErrTransport);
}

void tuneSocket(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(asio::socket_base::keep_alive(true), ec);
  // Notice a vanished peer within about a minute, so that a subscription
  // waiting for messages does not wait on a dead socket for hours.
  int fd = sock.native_handle();
  // The first probe goes out after 15 s of silence, and three unanswered ones 15 s apart end the
  // connection: 15 + 3 * 15 = 60 s.
  int idle = 15, interval = 15, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

}  // namespace

Parked::Parked() : buf(new char[kReadChunk]) {}

Parked::~Parked() {
  if (fd >= 0) ::close(fd);
}

bool StillOpen(int fd) {
  char c;
  for (;;) {
    // MSG_PEEK leaves a waiting byte in the queue, and MSG_DONTWAIT keeps the call from blocking
    // whatever mode the descriptor is in.
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;  // end of stream, or bytes nobody asked for
    if (errno == EINTR) continue;
    // Having nothing to read is the good outcome; another error, such as a reset, counts as
    // closed.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

Conn::Conn(const asio::any_io_executor& ex, std::unique_ptr<Parked> p)
    : sock_(ex), st_(std::move(p)), timer_(ex) {
  deadline_->sock = &sock_;
  boost::system::error_code ec;
  // The protocol given here must match the descriptor's address family, which is why Parked
  // carries v6 along.
  sock_.assign(st_->v6 ? tcp::v6() : tcp::v4(), st_->fd, ec);
  if (ec) {
    healthy_ = false;  // st_ keeps and closes the descriptor
    return;
  }
  // Without this, both the socket and ~Parked would close the same descriptor number, which may by
  // then belong to something else.
  st_->fd = -1;  // the socket owns it now
  sock_.non_blocking(true, ec);  // for the direct write in writeAll
}

Conn::Conn(tcp::socket sock, std::unique_ptr<Parked> p)
    : sock_(std::move(sock)), st_(std::move(p)), timer_(sock_.get_executor()) {
  deadline_->sock = &sock_;
  boost::system::error_code ec;
  // writeNow relies on non-blocking mode: otherwise write_some could wait for buffer space and
  // hold up the whole io_context thread.
  sock_.non_blocking(true, ec);
}

Conn::~Conn() {
  // The members are destroyed after this body, so a deadline handler still queued finds a null
  // pointer instead of a dead socket.
  std::lock_guard lk(deadline_->mu);
  deadline_->sock = nullptr;
}

void Conn::arm(core::Duration d) {
  uint64_t phase = 0;
  {
    std::lock_guard lk(deadline_->mu);
    // The number ties a handler to its phase. If arm makes it 1 and disarm 2, a handler for phase
    // 1 that was already queued sees the mismatch and does not cancel the next phase's I/O.
    phase = ++deadline_->phase;
    deadline_->fired = false;
  }
  timer_.expires_after(d);
  // The handler holds its own reference to the deadline and never touches the Conn itself, which
  // may be gone when it runs.
  timer_.async_wait([dl = deadline_, phase](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: the phase ended in time
    std::lock_guard lk(dl->mu);
    if (dl->phase != phase || dl->sock == nullptr) return;
    dl->fired = true;
    boost::system::error_code ignored;
    dl->sock->cancel(ignored);
  });
}

bool Conn::disarm() {
  bool fired = false;
  {
    std::lock_guard lk(deadline_->mu);
    ++deadline_->phase;
    fired = deadline_->fired;
    deadline_->fired = false;
  }
  // Cancelling cannot recall a handler that is already queued; the phase number raised above deals
  // with that one.
  timer_.cancel();
  return fired;
}

// Gives texts such as "read tcp A->B: EOF" or "read tcp A->B: read: connection reset by peer",
// with A the local end and B the remote one.
std::string Conn::ioText(std::string_view op, const boost::system::error_code& ec) const {
  std::string head = fmt::format("{} tcp {}->{}: ", op, st_->local, st_->remote);
  if (ec == asio::error::eof) return head + "EOF";
  return head + std::string(op) + ": " + core::LowerFirst(ec.message());
}

asio::awaitable<core::Status> Conn::writeAll(std::string_view out) {
  auto [ec, n] = co_await asio::async_write(sock_, asio::buffer(out.data(), out.size()), kNoThrow);
  if (ec) co_return core::Fail(ioText("write", ec), kErrTransport);
  co_return core::Status{};
}

// A command nearly always fits the socket's buffer: written at once, with no
// deadline to arm. Whatever does not fit is written under the deadline.
size_t Conn::writeNow(std::string_view out) {
  boost::system::error_code ec;
  size_t n = sock_.write_some(asio::buffer(out.data(), out.size()), ec);
  // A full buffer and a real error both count as nothing written; the deadline-bound write that
  // follows then waits for room or reports the failure.
  return ec ? 0 : n;
}

asio::awaitable<core::Status> Conn::readLoop(std::size_t n, std::vector<Reply>& out) {
  for (;;) {
    // Replies already decoded or buffered are used before the socket is read. With n = 3, a chunk
    // holding two and a half replies adds two, and the next chunk completes the third.
    while (out.size() < n) {
      auto r = st_->reader.Next();
      if (!r) co_return std::unexpected(std::move(r.error()));
      if (!r->has_value()) break;
      out.push_back(std::move(**r));
    }
    if (out.size() >= n) co_return core::Status{};
    auto [ec, got] =
        co_await sock_.async_read_some(asio::buffer(st_->buf.get(), kReadChunk), kNoThrow);
    if (ec) co_return core::Fail(ioText("read", ec), kErrTransport);
    if (auto fed = st_->reader.Feed({st_->buf.get(), got}); !fed) co_return fed;
  }
}

asio::awaitable<core::Status> Conn::Write(std::string_view out, core::Duration timeout) {
  // If 60 of 100 bytes went out at once, only the remaining 40 are written under the deadline.
  out.remove_prefix(writeNow(out));
  if (out.empty()) co_return core::Status{};
  arm(timeout);
  auto r = co_await writeAll(out);
  // The timer has the last word: the cancelled write's own error gives way to the time-out text,
  // and a write that finished just as the timer fired counts as failed too.
  if (disarm()) {
    healthy_ = false;
    co_return core::Fail(fmt::format("write tcp {}->{}: i/o timeout", st_->local, st_->remote),
                         kErrTransport);
  }
  if (!r) healthy_ = false;
  co_return r;
}

// Replies already in `out` count towards n. Without a timeout, only enough replies, an error, or a
// cancelled or closed socket ends the wait.
asio::awaitable<core::Status> Conn::Read(std::size_t n, std::vector<Reply>& out,
                                         std::optional<core::Duration> timeout) {
  if (!timeout) {
    auto r = co_await readLoop(n, out);
    if (!r) healthy_ = false;
    co_return r;
  }
  arm(*timeout);
  auto r = co_await readLoop(n, out);
  if (disarm()) {
    healthy_ = false;
    co_return core::Fail(fmt::format("read tcp {}->{}: i/o timeout", st_->local, st_->remote),
                         kErrTransport);
  }
  if (!r) healthy_ = false;
  co_return r;
}

asio::awaitable<core::Result<std::vector<Reply>>> Conn::Exchange(std::string_view out,
                                                                 std::size_t n,
                                                                 core::Duration write_timeout,
                                                                 core::Duration read_timeout) {
  // Cleared only on the success path below, so an early return or a coroutine destroyed midway
  // leaves the connection not reusable.
  busy_ = true;
  if (auto w = co_await Write(out, write_timeout); !w)
    co_return std::unexpected(std::move(w.error()));
  std::vector<Reply> replies;
  replies.reserve(n);
  if (auto r = co_await Read(n, replies, read_timeout); !r) {
    co_return std::unexpected(std::move(r.error()));
  }
  // More bytes than replies asked for: the stream is out of step, so this
  // answer stands but the connection is not lent again.
  if (st_->reader.Buffered()) healthy_ = false;
  busy_ = false;
  co_return replies;
}

void Conn::Close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

std::unique_ptr<Parked> Conn::Park() {
  {
    // The pointer is cleared before the descriptor is released, so a late deadline handler cannot
    // cancel a socket that is being given up.
    std::lock_guard lk(deadline_->mu);
    deadline_->sock = nullptr;
  }
  if (!sock_.is_open()) return nullptr;
  boost::system::error_code ec;
  int fd = sock_.release(ec);
  if (ec) return nullptr;
  // Parked owns the descriptor again and closes it if nobody takes it up. The decoder leaves with
  // it, so this Conn must not be used afterwards.
  st_->fd = fd;
  return std::move(st_);
}

asio::awaitable<core::Result<std::unique_ptr<Conn>>> Dial(const Settings& s) {
  tcp::socket sock(co_await asio::this_coro::executor);
  // connectTo works on `sock` by reference; that holds because withDeadline returns only once the
  // losing operation has finished.
  auto connected = co_await withDeadline(connectTo(sock, s), s.dial_timeout);
  if (!connected) {
    co_return core::Fail("dial tcp " + joinHostPort(s.host, s.port) + ": i/o timeout",
                         kErrTransport);
  }
  if (!*connected) co_return std::unexpected(std::move(connected->error()));
  tuneSocket(sock);

  auto p = std::make_unique<Parked>();
  boost::system::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (!ec) {
    p->remote = endpointText(remote);
    p->v6 = remote.address().is_v6();
  }
  auto local = sock.local_endpoint(ec);
  if (!ec) p->local = endpointText(local);
  auto conn = std::make_unique<Conn>(std::move(sock), std::move(p));

  std::string hello;
  std::size_t n = 0;
  if (!s.password.empty()) {
    // AUTH goes before SELECT because Redis refuses SELECT until the client has authenticated.
    // Both travel in one write, and n counts the replies to expect.
    std::vector<std::string> auth{"AUTH", s.password};
    AppendCommand(hello, auth);
    ++n;
  }
  if (s.db != 0) {
    std::vector<std::string> select{"SELECT", std::to_string(s.db)};
    AppendCommand(hello, select);
    ++n;
  }
  if (n > 0) {
    auto replies = co_await conn->Exchange(hello, n, s.write_timeout, s.read_timeout);
    if (!replies) co_return std::unexpected(std::move(replies.error()));
    for (const auto& r : *replies) {
      // A refusal arrives as an ordinary reply, so the exchange itself succeeded. Returning here
      // destroys conn, which closes the socket.
      if (r.IsError()) co_return core::Fail(r.str, kErrReply);
    }
  }
  co_return conn;
}

}  // namespace redis::detail
