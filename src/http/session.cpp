#include "http/session.h"

#include <sched.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.h"
#include "http/answer_writer.h"
#include "http/connection_body.h"
#include "http/context.h"
#include "http/ready_read.h"
#include "http/request_head.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// Bytes that have arrived on the connection and were not read yet.
size_t pending(beast::tcp_stream& stream) {
  beast::error_code ec;
  size_t n = stream.socket().available(ec);
  return ec ? 0 : n;
}

namespace {

// Leaves the set when the session's frame ends, however it ends.
struct SessionGuard {
  SessionGuard(std::shared_ptr<SessionSet> s, std::shared_ptr<ConnSlot> c, IoLoad& l)
      : set(std::move(s)), slot(std::move(c)), load(l) {
    load.connections.fetch_add(1, std::memory_order_relaxed);
  }
  ~SessionGuard() {
    slot->stream = nullptr;
    set->Remove(slot);
    load.connections.fetch_sub(1, std::memory_order_relaxed);
  }
  std::shared_ptr<SessionSet> set;
  std::shared_ptr<ConnSlot> slot;
  IoLoad& load;
};

class IdleWatch;
// Stops the idle watch when the session's frame ends, however it ends.
struct WatchGuard {
  IdleWatch& watch;
  ~WatchGuard();
};

// Hands the connection to a handler that takes it over: only between two
// requests' bodies, so that no byte of this request's body is mistaken for
// the new protocol's.
class SessionTaker final : public ConnectionTaker {
 public:
  SessionTaker(beast::tcp_stream& stream, beast::flat_buffer& buf, const ConnectionBody& body,
               const RequestHeader& req, ConnectionLimiter::Ticket& ticket)
      : stream_(stream), buf_(buf), body_(body), req_(req), ticket_(ticket) {}

  core::Result<TakenConnection> Take() override {
    if (body_.Failed()) return core::Fail("take over connection: connection failed");
    if (!body_.Done()) return core::Fail("take over connection: request body not read");
    if (!stream_.socket().is_open()) return core::Fail("take over connection: connection closed");
    // Copy the header before anything is moved, so that a failure leaves
    // the connection whole.
    RequestHeader request = req_;
    beast::error_code ec;
    stream_.socket().non_blocking(false, ec);  // the new owner gets the usual blocking mode
    // The connection keeps its place under the caps with its new owner.
    auto hold = std::make_shared<ConnectionLimiter::Ticket>(std::move(ticket_));
    TakenConnection conn{stream_.release_socket(), std::move(buf_), std::move(request), std::move(hold)};
    return conn;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  const ConnectionBody& body_;
  const RequestHeader& req_;
  ConnectionLimiter::Ticket& ticket_;
};

// Ends a connection whose client may still be sending a body we did not
// read: closing at once would answer its next segment with a reset, and a
// reset makes the client's TCP stack drop our answer unread. So we stop
// sending, read and drop what still comes for a short while, then close.
asio::awaitable<void> lingeringClose(beast::tcp_stream& stream, const ServerOptions& opts) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  stream.expires_after(opts.lingerTimeout);
  char scratch[16 * 1024];
  for (;;) {
    auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
  }
  stream.socket().close(ec);
}

// Stopping: a connection with no request begun ends here; one whose
// request has already arrived (accepted just before the listener closed)
// still gets its answer.
bool endsForStop(const SessionSet& sessions, beast::tcp_stream& stream, const beast::flat_buffer& buf) {
  return sessions.draining.load() && buf.size() == 0 && pending(stream) == 0;
}

// The keep-alive deadline of one connection. Arming a timer for every wait
// costs a timer queue insert, a cancel and one more completion per request;
// instead the wait only stamps its deadline, and one timer, armed at most
// once per idle period, checks the stamp when it fires: a connection that
// is busy or has a later deadline by then gets the timer re-armed for the
// rest; one still waiting past its deadline has its read cancelled.
class IdleWatch : public std::enable_shared_from_this<IdleWatch> {
 public:
  using Clock = asio::steady_timer::clock_type;

  explicit IdleWatch(tcp::socket& sock) : sock_(sock), timer_(sock.get_executor()) {}

  // A wait for the next request begins, to end by now + idle.
  void Begin(Clock::duration idle) {
    deadline_ = Clock::now() + idle;
    waiting_ = true;
    if (!armed_) arm(deadline_);
  }
  // The wait ended (bytes came, or the connection failed).
  void End() { waiting_ = false; }
  // The session ends: the socket is not to be touched again.
  void Close() {
    alive_ = false;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point at) {
    armed_ = true;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) { self->fired(ec); });
  }

  void fired(const beast::error_code& ec) {
    armed_ = false;
    if (ec || !alive_ || !waiting_) return;  // a busy connection re-arms when it waits again
    if (Clock::now() < deadline_) {
      arm(deadline_);
      return;
    }
    beast::error_code cec;
    sock_.cancel(cec);
  }

  tcp::socket& sock_;
  asio::steady_timer timer_;
  Clock::time_point deadline_{};
  bool armed_ = false;
  bool waiting_ = false;
  bool alive_ = true;
};

// The idle wait for the first byte of the next request, on the plain socket
// (the stream's own timer is kept for the rarer timed reads and writes).
// The last read took every byte that had come, so the reader waits for the
// reactor to report new ones instead of trying a receive first: one receive
// per request (see http/ready_read.h).
asio::awaitable<std::tuple<beast::error_code, size_t>> waitForRequest(ReadyReader& reader, beast::flat_buffer& buf,
                                                                    IdleWatch& watch, const ServerOptions& opts) {
  watch.Begin(opts.idleTimeout);
  auto [ec, n] = co_await reader.AsyncRead(buf.prepare(8 * 1024), kTuple);
  watch.End();
  co_return std::tuple{ec, n};
}

WatchGuard::~WatchGuard() { watch.Close(); }

HeadParser& freshParser(std::optional<HeadParser>& slot, const ServerOptions& opts) {
  auto& p = slot.emplace();
  ConfigureHeadParser(p, opts.headerLimit);
  return p;
}

// The whole header nearly always came with the bytes already read: it is
// parsed in place. False when it did not (a partial or a faulty header).
bool parseBufferedHead(std::optional<HeadParser>& slot, beast::flat_buffer& buf, const ServerOptions& opts) {
  auto& p = freshParser(slot, opts);
  beast::error_code pec;
  size_t used = p.put(buf.data(), pec);
  if (pec || !p.is_header_done()) return false;
  buf.consume(used);
  return true;
}

// Starts over on a fresh parser through the asynchronous read, which waits
// for the rest under the header time-out and reports the fault. False when
// the connection has ended (with a 431 or 400 where the fault is the
// client's header).
asio::awaitable<bool> readHeadSlowly(beast::tcp_stream& stream, beast::flat_buffer& buf,
                                     std::optional<HeadParser>& slot, const ServerOptions& opts) {
  auto& p = freshParser(slot, opts);
  stream.expires_after(opts.headerTimeout);
  auto [ec, n] = co_await bhttp::async_read_header(stream, buf, p, kTuple);
  if (!ec) co_return true;
  if (ec == bhttp::error::header_limit) {
    co_await writeSimple(stream, 431, "Request Header Fields Too Large", opts);
  } else if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream && ec != asio::error::eof &&
             ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
             ec != bhttp::error::partial_message) {
    co_await writeSimple(stream, 400, "Bad Request", opts);
  }
  beast::error_code aec;
  stream.socket().shutdown(tcp::socket::shutdown_both, aec);
  co_return false;
}

void route(Context& c, const Router& router) {
  Match m = router.Find(c.Request().method(), c.Path());
  c.Bind(m.chain, std::move(m.params));
}

// A handler's exception becomes a 500, unless the handler took the
// connection over before it threw.
void recover(Context& c, const std::exception& e) {
  logx::Printf("[Recovery] panic recovered: {}", e.what());
  if (c.TakenOver()) return;
  c.Res() = Response{};
  c.Status(500);
}

// Whether another request may follow on this connection, as far as the
// client and the server's stop go (the unread body is the third say).
bool wantsAnother(const RequestHeader& req, const SessionSet& sessions) {
  return req.keep_alive() && !sessions.draining.load();
}

void shutdownBoth(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace

asio::awaitable<void> session(tcp::socket socket, asio::ip::address peer, ConnectionLimiter::Ticket ticket,
                              const Router& router, const ServerOptions& opts,
                              std::shared_ptr<SessionSet> sessions, IoLoad& load) {
  beast::error_code aec;
  std::string client = peer.to_string();
  // Synchronous sends on this socket return at once instead of blocking
  // (see sendNow); the asynchronous operations are not affected.
  socket.non_blocking(true, aec);
  beast::tcp_stream stream(std::move(socket));
  SessionGuard guard{sessions, sessions->Add(stream.get_executor()), load};
  auto& conn = *guard.slot;
  conn.stream = &stream;
  ReadyReader reader(stream.socket());
  auto idle = std::make_shared<IdleWatch>(stream.socket());
  WatchGuard idleGuard{*idle};
  beast::flat_buffer buf;
  std::string head;

  for (;;) {
    conn.busy = false;
    if (endsForStop(*sessions, stream, buf)) {
      shutdownBoth(stream);
      co_return;
    }
    // The idle wait, then a bounded time for the rest of the header.
    if (buf.size() == 0) {
      auto [ec, n] = co_await waitForRequest(reader, buf, *idle, opts);
      if (ec) co_return;
      buf.commit(n);
    }
    conn.busy = true;
    std::optional<HeadParser> slot;
    if (!parseBufferedHead(slot, buf, opts) && !co_await readHeadSlowly(stream, buf, slot, opts)) co_return;
    auto& parser = *slot;

    RequestHead parsed = TakeRequestHead(parser);
    const RequestHeader& req = parsed.header;
    ConnectionBody body(stream, buf, parser, opts, parsed.expectContinue);
    SessionTaker taker(stream, buf, body, req, ticket);

    Context c(req, std::move(parsed.path), client, body);
    c.SetTaker(&taker);
    route(c, router);
    try {
      co_await c.Run();
    } catch (const std::exception& e) {
      recover(c, e);
    }
    if (c.TakenOver()) co_return;  // the handler owns the socket now

    bool keep = wantsAnother(req, *sessions) && co_await drain(body, opts);
    Response& r = c.Res();
    // Most answers fit the socket's send buffer: one non-blocking send
    // writes them whole without arming the write timer; the timed
    // asynchronous write takes whatever is left.
    AnswerBuffers out = prepareAnswer(head, req, r, keep);
    beast::error_code wec;
    size_t sent = sendNow(stream.socket(), out, wec);
    if (wec || (answerLeft(out, sent, r) && !co_await finishAnswer(stream, out, sent, r, opts))) {
      shutdownBoth(stream);
      co_return;
    }
    load.cpu.store(::sched_getcpu(), std::memory_order_relaxed);
    if (!keep) {
      if (!body.Done() && !body.Failed()) {
        co_await lingeringClose(stream, opts);
      } else {
        shutdownBoth(stream);
      }
      co_return;
    }
  }
}

}  // namespace http
