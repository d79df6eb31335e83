#include "http/server.h"

#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include "core/log.h"
#include "core/os.h"
#include "http/connection_body.h"
#include "http/request_log.h"
#include "http/session.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// The client's address, an IPv4-mapped IPv6 address in its IPv4 form.
asio::ip::address plainAddress(asio::ip::address addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr;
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

// The I/O threads as throughput work for the scheduler (SCHED_BATCH): a
// thread woken by a new request does not preempt the one running, so it
// finds several requests ready when it runs instead of one, and sleeps and
// wakes far less often under load.
void batchScheduling() {
  sched_param p{};
  p.sched_priority = 0;
  ::sched_setscheduler(0, SCHED_BATCH, &p);
}

// The accepted socket, handed from the reactor of the context it was
// accepted on to `ctx`'s. On failure the connection is closed.
tcp::socket moveTo(asio::io_context& ctx, tcp::socket& accepted, const tcp& protocol, beast::error_code& ec) {
  tcp::socket moved(ctx);
  core::UniqueFd fd(accepted.release(ec));
  if (!ec) moved.assign(protocol, fd.get(), ec);
  if (!ec) fd.release();
  return moved;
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
  unsigned n = opts_.threads ? opts_.threads : core::UsableCPUs();
  for (unsigned i = 0; i < n; ++i) contexts_.push_back(std::make_unique<asio::io_context>(1));
  loads_ = std::make_unique<IoLoad[]>(n);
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
  listenProtocol_ = ep.protocol();
  return {};
}

uint16_t Server::Port() const { return acceptor_ ? acceptor_->local_endpoint().port() : 0; }

size_t Server::chooseContext(tcp::socket& socket) {
  size_t rotation = next_ % contexts_.size();
  if (contexts_.size() == 1) return 0;
  int cpu = -1;
  socklen_t len = sizeof cpu;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_INCOMING_CPU, &cpu, &len) != 0) cpu = -1;
  return ChooseIoThread(cpu, {loads_.get(), contexts_.size()}, rotation);
}

asio::awaitable<void> Server::acceptLoop() {
  for (;;) {
    if (!acceptor_->is_open()) co_return;  // Drain closed it
    tcp::endpoint peer;
    // Accepted on the first context, moved to its own below.
    auto [ec, socket] = co_await acceptor_->async_accept(peer, kTuple);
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
    size_t i = chooseContext(socket);
    auto& ctx = *contexts_[i];
    if (i != 0) {
      socket = moveTo(ctx, socket, listenProtocol_, ec);
      if (ec) {
        logx::Printf("http: connection from {} dropped: {}", addr.to_string(), ec.message());
        continue;
      }
    }
    asio::co_spawn(ctx, session(std::move(socket), addr, std::move(ticket), router_, opts_, sessions_, loads_[i]),
                   logException);
  }
}

void Server::Run() {
  asio::co_spawn(*contexts_[0], acceptLoop(), logException);
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& c : contexts_) guards.push_back(asio::make_work_guard(*c));
  for (size_t i = 1; i < contexts_.size(); ++i)
    threads_.emplace_back([&ctx = *contexts_[i], &load = loads_[i]] {
      batchScheduling();
      load.cpu.store(::sched_getcpu(), std::memory_order_relaxed);
      ctx.run();
      FlushRequestLines();
    });
  batchScheduling();
  loads_[0].cpu.store(::sched_getcpu(), std::memory_order_relaxed);
  contexts_[0]->run();
  FlushRequestLines();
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
