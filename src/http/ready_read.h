#pragma once
// The keep-alive wait of a connection, read without a receive that finds
// nothing.
//
// Before it waits for a socket to become readable, asio's reactor tries a
// receive at once, unless the socket's last receive was marked as having
// emptied it; asio marks it so only when the peer has closed. A keep-alive
// client sends its next request only after it has read our answer, so that
// first try finds nothing for nearly every request and costs one failed
// receive each. The read here marks a short receive (fewer bytes than there
// was room for) as having emptied the socket: the kernel returns less than
// asked only when no more bytes were queued, and any byte that comes later
// raises a new readiness event, which is what the reactor then waits for.
//
// The operation is a reactor operation of asio's own form, started on the
// socket's reactor like asio's receive, so cancel(), close() and the
// reactor's shutdown treat it as one of theirs. It relies on asio's
// internals, which are checked against the one version it was written for;
// with any other version, or another reactor, the read is asio's plain
// async_read_some.
//
// The socket must be in non-blocking mode (socket.non_blocking(true)); the
// operation does not take part in per-operation cancellation (cancel the
// socket instead).

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/version.hpp>

#if BOOST_ASIO_VERSION == 102600 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP)
#define QM_HTTP_READY_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace http {

#if defined(QM_HTTP_READY_READ)
namespace ready_read_detail {
namespace ad = boost::asio::detail;
using Socket = boost::asio::ip::tcp::socket;

// The socket's implementation, which asio keeps protected.
struct SocketAccess : Socket {
  static auto& Impl(Socket& s) { return s.*(&SocketAccess::impl_); }
};

template <class Handler, class IoExecutor>
class ReadyReadOp : public ad::reactor_op {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(ReadyReadOp);

  ReadyReadOp(ad::socket_type fd, boost::asio::mutable_buffer buf, Handler& handler, const IoExecutor& ex)
      : ad::reactor_op(boost::system::error_code(), &ReadyReadOp::perform, &ReadyReadOp::complete),
        fd_(fd),
        buf_(buf),
        handler_(std::move(handler)),
        work_(handler_, ex) {}

 private:
  static status perform(ad::reactor_op* base) {
    auto* o = static_cast<ReadyReadOp*>(base);
    if (!ad::socket_ops::non_blocking_recv1(o->fd_, o->buf_.data(), o->buf_.size(), 0, true, o->ec_,
                                            o->bytes_transferred_))
      return not_done;
    if (o->ec_ || o->bytes_transferred_ < o->buf_.size()) return done_and_exhausted;
    return done;
  }

  // As asio's own operations complete: the handler is moved out and the
  // operation's memory freed before the upcall; no upcall when the reactor
  // is being destroyed (owner is null).
  static void complete(void* owner, ad::operation* base, const boost::system::error_code&, std::size_t) {
    auto* o = static_cast<ReadyReadOp*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    ad::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    ad::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                         o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      ad::fenced_block b(ad::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  ad::socket_type fd_;
  boost::asio::mutable_buffer buf_;
  Handler handler_;
  ad::handler_work<Handler, IoExecutor> work_;
};

template <class Handler>
void start(Socket& s, ad::reactor& reactor, boost::asio::mutable_buffer buf, Handler handler) {
  auto& impl = SocketAccess::Impl(s).get_implementation();
  using Op = ReadyReadOp<Handler, Socket::executor_type>;
  bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, buf, handler, s.get_executor());
  reactor.start_op(ad::reactor::read_op, impl.socket_, impl.reactor_data_, p.p, continuation, true);
  p.v = p.p = nullptr;
}
}  // namespace ready_read_detail
#endif

// Reads the bytes that have come on one connection, up to the buffer's
// size, waiting for the first if none has; made once per connection (it
// looks up the socket's reactor once).
class ReadyReader {
 public:
  explicit ReadyReader(boost::asio::ip::tcp::socket& s) : socket_(s) {
#if defined(QM_HTTP_READY_READ)
    namespace ad = ready_read_detail::ad;
    auto& impl = ready_read_detail::SocketAccess::Impl(s).get_implementation();
    if (impl.state_ & ad::socket_ops::non_blocking)
      reactor_ = &boost::asio::use_service<ad::reactor>(
          boost::asio::query(s.get_executor(), boost::asio::execution::context));
#endif
  }

  template <class Token>
  auto AsyncRead(boost::asio::mutable_buffer buf, Token&& token) {
#if defined(QM_HTTP_READY_READ)
    if (reactor_ != nullptr)
      return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
          [this, buf](auto handler) { ready_read_detail::start(socket_, *reactor_, buf, std::move(handler)); },
          token);
#endif
    return socket_.async_read_some(buf, std::forward<Token>(token));
  }

 private:
  boost::asio::ip::tcp::socket& socket_;
#if defined(QM_HTTP_READY_READ)
  ready_read_detail::ad::reactor* reactor_ = nullptr;
#endif
};

}  // namespace http
