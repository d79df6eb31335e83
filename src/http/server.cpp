#include "http/server.h"

#include <array>
#include <optional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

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
  uint64_t Consumed() const { return consumed_; }

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<char> out) override {
    if (done_ || out.empty()) co_return size_t{0};
    if (failed_) co_return core::Fail("read body: connection failed");
    if (!body_) {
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
    stream_.expires_after(opts_.bodyTimeout);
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
  bool done_ = false;
  bool failed_ = false;
  uint64_t consumed_ = 0;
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

// The status line and header block of a prepared response, as Beast's
// serializer would write them. Writing them from one string next to the
// body costs a fraction of the generic serializer, which shows on every
// request.
std::string serializeHeader(const bhttp::response<bhttp::string_body>& res) {
  std::string head;
  head.reserve(512);
  head += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_int code(res.result_int());
  head.append(code.data(), code.size());
  head += ' ';
  head += res.reason();
  head += "\r\n";
  for (const auto& f : res) {
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

asio::awaitable<void> session(tcp::socket socket, const Router& router, const ServerOptions& opts) {
  beast::error_code aec;
  auto remote = socket.remote_endpoint(aec);
  std::string client;
  if (!aec) {
    auto addr = remote.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped())
      addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
    client = addr.to_string();
  }
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buf;

  for (;;) {
    // Idle wait for the first byte of the next request, then a bounded time
    // for the rest of the header.
    if (buf.size() == 0) {
      stream.expires_after(opts.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buf.prepare(8 * 1024), kTuple);
      if (ec) co_return;
      buf.commit(n);
    }
    std::optional<bhttp::request_parser<bhttp::empty_body>> slot;
    auto freshParser = [&]() -> bhttp::request_parser<bhttp::empty_body>& {
      auto& p = slot.emplace();
      p.header_limit(static_cast<uint32_t>(opts.headerLimit));
      p.body_limit(boost::none);  // each route enforces its own limit when it reads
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

    const bool expectContinue = beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
    RequestHeader req = parser.release();
    ConnectionBody body(stream, buf, parser, opts, expectContinue);

    std::string_view target = req.target();
    std::string_view rawPath = target.substr(0, target.find('?'));
    Context c(req, DecodePath(rawPath), client, body);
    Match m = router.Find(req.method(), c.Path());
    c.Bind(m.chain, std::move(m.params));
    try {
      co_await c.Run();
    } catch (const std::exception& e) {
      logx::Printf("[Recovery] panic recovered: {}", e.what());
      c.Res() = Response{};
      c.Status(500);
    }

    bool keep = req.keep_alive() && co_await drain(body, opts);
    Response& r = c.Res();
    bhttp::response_header<> h(std::move(r.headers));
    h.result(r.status);
    h.version(req.version() == 10 ? 10 : 11);
    bhttp::response<bhttp::string_body> res(std::move(h), std::move(r.body));
    res.keep_alive(keep);
    if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) {
      res.body().clear();  // these answers carry neither a body nor its length
    } else {
      res.prepare_payload();
    }
    std::string head = serializeHeader(res);
    std::array<asio::const_buffer, 2> out{asio::buffer(head), asio::buffer(res.body())};
    stream.expires_after(opts.writeTimeout);
    auto [wec, wn] = co_await asio::async_write(stream, out, kTuple);
    if (wec || !keep) {
      stream.socket().shutdown(tcp::socket::shutdown_both, aec);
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

Server::Server(const Router& router, ServerOptions opts) : router_(router), opts_(opts) {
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
    auto& ctx = *contexts_[next_++ % contexts_.size()];
    auto [ec, socket] = co_await acceptor_->async_accept(ctx.get_executor(), kTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: back off briefly instead of spinning.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(ctx, session(std::move(socket), router_, opts_), logException);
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

}  // namespace http
