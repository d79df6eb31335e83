#include "http/server.h"

#include <signal.h>
#include <sys/sendfile.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"
#include "http/request_head.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One connection as Drain sees it. Its fields are touched only on the
// connection's own context; the set's membership is under the set's lock.
struct ConnSlot {
  explicit ConnSlot(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  beast::tcp_stream* stream = nullptr;  // null once the session has ended
  bool busy = false;                    // a request has begun and is not answered yet
};

// The open connections of a server, for its graceful stop.
class SessionSet {
 public:
  std::atomic<bool> draining{false};

  std::shared_ptr<ConnSlot> Add(asio::any_io_executor ex) {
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
      asio::post(slot->ex, [slot, fn] {
        if (slot->stream != nullptr) fn(*slot);
      });
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::shared_ptr<ConnSlot>> slots_;
};

namespace {

// Leaves the set when the session's frame ends, however it ends.
struct SessionGuard {
  std::shared_ptr<SessionSet> set;
  std::shared_ptr<ConnSlot> slot;
  ~SessionGuard() {
    slot->stream = nullptr;
    set->Remove(slot);
  }
};

// Bytes that have arrived on the connection and were not read yet.
size_t pending(beast::tcp_stream& stream) {
  beast::error_code ec;
  size_t n = stream.socket().available(ec);
  return ec ? 0 : n;
}

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The request body as the connection delivers it: the header parser is
// turned into a buffer-body parser on first use, so nothing is read unless
// a handler asks for it.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(beast::tcp_stream& stream, beast::flat_buffer& buf,
                 bhttp::request_parser<bhttp::empty_body>& header, const ServerOptions& opts,
                 bool expectContinue)
      : stream_(stream), buf_(buf), header_(header), opts_(opts), expectContinue_(expectContinue) {
    if (header_.is_done()) done_ = true;
    if (auto len = header_.content_length()) length_ = *len;
  }

  std::optional<uint64_t> ContentLength() const override { return length_; }
  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  bool Started() const { return body_.has_value(); }
  uint64_t Consumed() const { return consumed_; }

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<char> out) override {
    if (done_ || out.empty()) co_return size_t{0};
    if (failed_) co_return core::Fail("read body: connection failed");
    if (!body_) {
      start_ = std::chrono::steady_clock::now();
      if (expectContinue_) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        stream_.expires_after(opts_.writeTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (ec) {
          failed_ = true;
          co_return core::Fail("write 100-continue: " + ec.message());
        }
      }
      body_.emplace(std::move(header_));
      body_->body_limit(boost::none);
    }
    auto& b = body_->get().body();
    b.data = out.data();
    b.size = out.size();
    b.more = true;
    // One deadline for the whole body, which moves out as bytes arrive.
    auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(consumed_) /
                                      static_cast<double>(std::max<uint64_t>(opts_.bodyRate, 1))));
    stream_.expires_at(start_ + opts_.bodyTimeout + earned);
    auto [ec, n] = co_await bhttp::async_read(stream_, buf_, *body_, kTuple);
    if (ec && ec != bhttp::error::need_buffer) {
      failed_ = true;
      co_return core::Fail("read body: " + ec.message());
    }
    size_t got = out.size() - b.size;
    consumed_ += got;
    if (body_->is_done()) done_ = true;
    co_return got;
  }

  asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) override {
    if (length_ && *length_ > limit)
      co_return core::Fail(std::string(kErrBodyTooLarge), kErrBodyTooLarge);
    std::string out;
    if (length_) out.reserve(static_cast<size_t>(*length_));
    char chunk[16 * 1024];
    while (!done_) {
      auto n = co_await ReadSome(chunk);
      if (!n) co_return std::unexpected(n.error());
      out.append(chunk, *n);
      if (out.size() > limit) co_return core::Fail(std::string(kErrBodyTooLarge), kErrBodyTooLarge);
      if (*n == 0) break;
    }
    co_return out;
  }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::empty_body>& header_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  const ServerOptions& opts_;
  bool expectContinue_;
  std::optional<uint64_t> length_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
  bool failed_ = false;
  uint64_t consumed_ = 0;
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

asio::awaitable<void> writeSimple(beast::tcp_stream& stream, unsigned status,
                                  std::string_view reason, const ServerOptions& opts) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{} {}",
      status, reason, 4 + reason.size(), status, reason);
  stream.expires_after(opts.writeTimeout);
  co_await asio::async_write(stream, asio::buffer(msg), kTuple);
}

// Reads what is left of an unread body, up to the drain limit. Returns
// whether the connection can be kept.
asio::awaitable<bool> drain(ConnectionBody& body, const ServerOptions& opts) {
  if (body.Done()) co_return !body.Failed();
  if (body.Failed()) co_return false;
  if (auto len = body.ContentLength(); len && *len - body.Consumed() > opts.drainLimit) co_return false;
  char scratch[8 * 1024];
  uint64_t drained = 0;
  while (!body.Done()) {
    auto n = co_await body.ReadSome(scratch);
    if (!n || *n == 0) co_return body.Done();
    drained += *n;
    if (drained > opts.drainLimit) co_return false;
  }
  co_return true;
}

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

// Sends a byte range of a file with sendfile(2). The socket is non-blocking:
// a full send buffer waits for room under the write time-out. A file that
// ends before the range does (it shrank) fails the answer.
asio::awaitable<core::Status> sendRange(tcp::socket& sock, int fd, uint64_t offset, uint64_t length,
                                        const ServerOptions& opts) {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ec;
  sock.native_non_blocking(true, ec);
  if (ec) co_return core::Fail(ec.message());
  auto off = static_cast<off_t>(offset);
  std::optional<asio::steady_timer> timer;
  uint64_t sinceYield = 0;
  while (length > 0) {
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1 << 20));
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, chunk);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      sinceYield += static_cast<uint64_t>(n);
      // A fast reader of a big file must not keep the other connections of
      // this thread waiting.
      if (sinceYield >= (8u << 20)) {
        sinceYield = 0;
        co_await asio::post(sock.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    if (n == 0) co_return core::Fail("file ended early");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return core::Fail(std::error_code(errno, std::generic_category()).message());
    if (!timer) timer.emplace(sock.get_executor());
    timer->expires_after(opts.writeTimeout);
    auto which = co_await (sock.async_wait(tcp::socket::wait_write, kTuple) || timer->async_wait(kTuple));
    if (which.index() == 1) co_return core::Fail("write timeout");
    if (auto [wec] = std::get<0>(which); wec) co_return core::Fail(wec.message());
  }
  co_return core::Status{};
}

asio::awaitable<core::Status> sendFileBody(beast::tcp_stream& stream, const FileBody& f,
                                           const ServerOptions& opts) {
  for (const auto& part : f.parts) {
    if (!part.head.empty()) {
      stream.expires_after(opts.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(part.head), kTuple);
      if (ec) co_return core::Fail(ec.message());
    }
    auto st = co_await sendRange(stream.socket(), f.fd.get(), part.start, part.length, opts);
    if (!st) co_return st;
  }
  if (!f.tail.empty()) {
    stream.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(f.tail), kTuple);
    if (ec) co_return core::Fail(ec.message());
  }
  co_return core::Status{};
}

// The status line and header block of an answer. Written from one string
// next to the body: the generic serializer costs a multiple of this, which
// shows on every request. Content-Length is the length of the body the
// answer has, also when it is not sent (HEAD).
void serializeHeader(std::string& head, unsigned version, unsigned status, const bhttp::fields& fields,
                     bool keep, std::optional<uint64_t> contentLength) {
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_int code(status);
  head.append(code.data(), code.size());
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  for (const auto& f : fields) {
    if (f.name() == bhttp::field::connection || f.name() == bhttp::field::content_length) continue;
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  if (version == 10 && keep) {
    head += "Connection: keep-alive\r\n";
  } else if (version != 10 && !keep) {
    head += "Connection: close\r\n";
  }
  if (contentLength) {
    head += "Content-Length: ";
    fmt::format_int len(*contentLength);
    head.append(len.data(), len.size());
    head += "\r\n";
  }
  head += "\r\n";
}

// The client's address, an IPv4-mapped IPv6 address in its IPv4 form.
asio::ip::address plainAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
}

asio::awaitable<void> session(tcp::socket socket, asio::ip::address peer, ConnectionLimiter::Ticket ticket,
                              const Router& router, const ServerOptions& opts,
                              std::shared_ptr<SessionSet> sessions) {
  beast::error_code aec;
  std::string client = peer.to_string();
  // Synchronous sends on this socket return at once instead of blocking
  // (see the answer's write below); the asynchronous operations are not
  // affected.
  socket.non_blocking(true, aec);
  beast::tcp_stream stream(std::move(socket));
  SessionGuard guard{sessions, sessions->Add(stream.get_executor())};
  auto& conn = *guard.slot;
  conn.stream = &stream;
  beast::flat_buffer buf;
  std::string head;

  for (;;) {
    conn.busy = false;
    // Stopping: a connection with no request begun ends here; one whose
    // request has already arrived (accepted just before the listener
    // closed) still gets its answer.
    if (sessions->draining.load() && buf.size() == 0 && pending(stream) == 0) {
      stream.socket().shutdown(tcp::socket::shutdown_both, aec);
      co_return;
    }
    // Idle wait for the first byte of the next request, then a bounded time
    // for the rest of the header.
    if (buf.size() == 0) {
      stream.expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(8 * 1024), kTuple);
      if (ec) co_return;
      buf.commit(n);
    }
    conn.busy = true;
    std::optional<HeadParser> slot;
    auto freshParser = [&]() -> HeadParser& {
      auto& p = slot.emplace();
      ConfigureHeadParser(p, opts.headerLimit);
      return p;
    };
    // The whole header nearly always came with the bytes already read: parse
    // it in place. Anything else (a partial or a faulty header) starts over
    // on a fresh parser through the asynchronous read, which waits for the
    // rest under the header time-out and reports the fault.
    bool haveHeader = false;
    {
      auto& p = freshParser();
      beast::error_code pec;
      size_t used = p.put(buf.data(), pec);
      if (!pec && p.is_header_done()) {
        buf.consume(used);
        haveHeader = true;
      }
    }
    if (!haveHeader) {
      auto& p = freshParser();
      stream.expires_after(opts.headerTimeout);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buf, p, kTuple);
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeSimple(stream, 431, "Request Header Fields Too Large", opts);
        } else if (ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
                   ec != asio::error::eof && ec != asio::error::connection_reset &&
                   ec != asio::error::operation_aborted && ec != bhttp::error::partial_message) {
          co_await writeSimple(stream, 400, "Bad Request", opts);
        }
        stream.socket().shutdown(tcp::socket::shutdown_both, aec);
        co_return;
      }
    }
    auto& parser = *slot;

    RequestHead parsed = TakeRequestHead(parser);
    const RequestHeader& req = parsed.header;
    ConnectionBody body(stream, buf, parser, opts, parsed.expectContinue);
    SessionTaker taker(stream, buf, body, req, ticket);

    Context c(req, std::move(parsed.path), client, body);
    c.SetTaker(&taker);
    Match m = router.Find(req.method(), c.Path());
    c.Bind(m.chain, std::move(m.params));
    try {
      co_await c.Run();
    } catch (const std::exception& e) {
      logx::Printf("[Recovery] panic recovered: {}", e.what());
      if (c.TakenOver()) co_return;
      c.Res() = Response{};
      c.Status(500);
    }
    if (c.TakenOver()) co_return;  // the handler owns the socket now

    bool keep = req.keep_alive() && !sessions->draining.load() && co_await drain(body, opts);
    Response& r = c.Res();
    const bool headOnly = req.method() == bhttp::verb::head;
    const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
    std::optional<uint64_t> length;
    if (!noBody) length = r.file ? r.file->length : r.body.size();
    if (noBody || headOnly) r.file.reset();  // closes the file now

    head.clear();
    serializeHeader(head, req.version() == 10 ? 10 : 11, r.status, r.headers, keep, length);
    // Most answers fit the socket's send buffer: one non-blocking send
    // writes them whole without arming the write timer; the timed
    // asynchronous write takes whatever is left.
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::const_buffer()};
    if (!(noBody || headOnly || r.file)) out[1] = asio::buffer(r.body);
    beast::error_code wec;
    size_t sent = stream.socket().write_some(out, wec);
    if (wec == asio::error::would_block || wec == asio::error::try_again) {
      wec = {};
      sent = 0;
    }
    if (!wec && sent < out[0].size() + out[1].size()) {
      beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(out);
      rest.consume(sent);
      stream.expires_after(opts.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream, rest, kTuple);
      wec = ec;
    }
    if (!wec && r.file) {
      auto sent = co_await sendFileBody(stream, *r.file, opts);
      if (!sent) {
        // The header promised a length that can no longer be kept: ending
        // the connection is the only way to tell the client.
        logx::Printf("http: send file {}: {}", r.file->name, sent.error().text);
        r.file.reset();
        stream.socket().shutdown(tcp::socket::shutdown_both, aec);
        co_return;
      }
      r.file.reset();
    }
    if (wec) {
      stream.socket().shutdown(tcp::socket::shutdown_both, aec);
      co_return;
    }
    if (!keep) {
      if (!body.Done() && !body.Failed()) {
        co_await lingeringClose(stream, opts);
      } else {
        stream.socket().shutdown(tcp::socket::shutdown_both, aec);
      }
      co_return;
    }
  }
}

void logException(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logx::Printf("http: connection task failed: {}", ex.what());
  } catch (...) {
    logx::Printf("http: connection task failed");
  }
}

}  // namespace

Server::Server(const Router& router, ServerOptions opts)
    : router_(router),
      opts_(opts),
      sessions_(std::make_shared<SessionSet>()),
      limiter_(ConnectionLimiter::Create(opts_.maxConnections, opts_.maxConnectionsPerClient)) {
  // A file answer is sent with sendfile(2), which has no MSG_NOSIGNAL: a
  // client that goes away during a download must end its connection only,
  // not the process.
  ::signal(SIGPIPE, SIG_IGN);
  unsigned n = opts_.threads ? opts_.threads : std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
}

Server::~Server() {
  Stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

core::Status Server::Listen(const std::string& host, uint16_t port) {
  std::string addr = fmt::format("{}:{}", host, port);
  beast::error_code ec;
  auto address = host.empty() ? asio::ip::address(asio::ip::address_v6::any())
                              : asio::ip::make_address(host, ec);
  if (ec) return core::Failf("listen tcp {}: {}", addr, ec.message());
  tcp::endpoint ep(address, port);
  auto acc = std::make_unique<tcp::acceptor>(*contexts_[0]);
  acc->open(ep.protocol(), ec);
  if (ec && host.empty()) {  // no IPv6 on this machine: all IPv4 interfaces
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
    ec.clear();
    acc->open(ep.protocol(), ec);
  }
  if (ec) return core::Failf("listen tcp {}: socket: {}", addr, ec.message());
  if (ep.address().is_v6()) acc->set_option(asio::ip::v6_only(false), ec);
  // SO_REUSEADDR only lets us rebind over TIME_WAIT; it never lets a second
  // process share a port that is in use.
  acc->set_option(asio::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return core::Failf("listen tcp {}: bind: {}", addr, ec.message());
  acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return core::Failf("listen tcp {}: listen: {}", addr, ec.message());
  acceptor_ = std::move(acc);
  return {};
}

uint16_t Server::Port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    if (!acceptor_->is_open()) co_return;  // Drain closed it
    auto& ctx = *contexts_[next_ % contexts_.size()];
    tcp::endpoint peer;
    auto [ec, socket] = co_await acceptor_->async_accept(ctx.get_executor(), peer, kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor_->is_open()) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    auto addr = plainAddress(peer.address());
    ConnectionLimiter::Refusal refusal;
    auto ticket = limiter_->Acquire(addr, refusal);
    if (!ticket) {
      // Nothing is read or answered: the client learns it from the close.
      socket.close(ec);
      if (refusal.log) {
        if (refusal.perClient) {
          logx::Printf("http: connection from {} refused: {} connections open from this address "
                       "(MAX_CONNECTIONS_PER_CLIENT)", addr.to_string(), limiter_->MaxPerClient());
        } else {
          logx::Printf("http: connection from {} refused: {} connections open (MAX_CONNECTIONS)",
                       addr.to_string(), limiter_->MaxTotal());
        }
      }
      continue;
    }
    ++next_;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ctx, session(std::move(socket), addr, std::move(ticket), router_, opts_, sessions_),
                   logException);
  }
}

void Server::Run() {
  asio::co_spawn(*contexts_[0], acceptLoop(), logException);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.push_back(asio::make_work_guard(*c));
  for (size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([&ctx = *contexts_[i]] { ctx.run(); });
  contexts_[0]->run();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Server::Stop() {
  for (auto& c : contexts_) c->stop();
}

size_t Server::Drain(core::Duration deadline) {
  using steady = std::chrono::steady_clock;
  const auto until = steady::now() + deadline;
  sessions_->draining.store(true);

  // The listener belongs to the first context.
  auto closed = std::make_shared<std::promise<void>>();
  auto listenerClosed = closed->get_future();
  asio::post(*contexts_[0], [this, closed] {
    beast::error_code ec;
    if (acceptor_) acceptor_->close(ec);
    closed->set_value();
  });
  listenerClosed.wait_until(until);

  // Connections waiting for their next request end now; the others see the
  // flag once their answer is out.
  sessions_->Each([](ConnSlot& s) {
    if (s.busy || pending(*s.stream) > 0) return;
    beast::error_code ec;
    s.stream->socket().cancel(ec);
  });
  while (sessions_->Size() > 0 && steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  size_t left = sessions_->Size();
  if (left == 0) return 0;

  sessions_->Each([](ConnSlot& s) {
    beast::error_code ec;
    s.stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    s.stream->socket().close(ec);
  });
  // Closing wakes every wait on the connection; a handler busy elsewhere
  // (a database call) is not waited for beyond this.
  const auto grace = steady::now() + std::chrono::seconds(1);
  while (sessions_->Size() > 0 && steady::now() < grace) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return left;
}

}  // namespace http
