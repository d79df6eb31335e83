/*
 * Holds one Redis connection in subscribe mode and turns its replies into messages. Open dials and
 * subscribes before it hands out the object; Next then serves queued messages first, reads the
 * socket after that, and redials whenever the connection is null. The State is shared by the
 * object, a running Next and the close posted by Close, so it lives until the last of them is
 * done. Apart from the atomic closed flag it has no locking, so the rest is touched on the
 * subscriber's executor.
 */
#include "redis/subscription.h"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "redis/command.h"
#include "redis/connection.h"
#include "redis/errors.h"

namespace redis {
namespace {

namespace asio = boost::asio;

bool isKind(const Reply& r, std::string_view kind) {
  return r.type == Reply::Type::kArray && !r.elements.empty() &&
         r.elements[0].type == Reply::Type::kString && r.elements[0].str == kind;
}

// Moves the strings out, so a matching reply is spent. A pattern message carries its pattern at
// index 1, which is dropped: ["pmessage", "news.*", "news.tech", "hi"] gives channel "news.tech"
// and payload "hi".
std::optional<Subscription::Message> asMessage(Reply& r) {
  if (isKind(r, "message") && r.elements.size() == 3) {
    return Subscription::Message{std::move(r.elements[1].str), std::move(r.elements[2].str)};
  }
  if (isKind(r, "pmessage") && r.elements.size() == 4) {
    return Subscription::Message{std::move(r.elements[2].str), std::move(r.elements[3].str)};
  }
  return std::nullopt;
}

core::Error closedError() { return core::Error{std::string(kErrClosed), kErrClosed}; }

}  // namespace

struct Subscription::State {
  detail::Settings s;
  std::vector<std::string> channels;
  asio::any_io_executor ex;
  std::unique_ptr<detail::Conn> conn;  // null while broken
  std::deque<Message> pending;         // arrived while confirmations were read
  std::atomic<bool> closed{false};
};

namespace {

// Dials and subscribes; messages that overtake the confirmations are kept.
asio::awaitable<core::Status> subscribe(Subscription::State& st) {
  auto c = co_await detail::Dial(st.s);
  if (!c) co_return std::unexpected(std::move(c.error()));
  auto& conn = **c;
  std::vector<std::string> argv{"SUBSCRIBE"};
  argv.insert(argv.end(), st.channels.begin(), st.channels.end());
  std::string out;
  detail::AppendCommand(out, argv);
  if (auto w = co_await conn.Write(out, st.s.write_timeout); !w) co_return w;
  // Redis confirms each channel separately, so three channels need three "subscribe" replies; a
  // message read in between does not count.
  for (std::size_t confirmed = 0; confirmed < st.channels.size();) {
    std::vector<Reply> r;
    if (auto rd = co_await conn.Read(1, r, st.s.read_timeout); !rd) co_return rd;
    // kErrReply is not a transport error, so subscribeRetrying returns it at once.
    if (r[0].IsError()) co_return core::Fail(std::move(r[0].str), kErrReply);
    if (auto m = asMessage(r[0])) {
      st.pending.push_back(std::move(*m));
    } else if (isKind(r[0], "subscribe")) {
      ++confirmed;
    }
  }
  // Stored only when every channel is confirmed; after an earlier return the connection stays null
  // and a later Next() dials again.
  st.conn = std::move(*c);
  co_return core::Status{};
}

// subscribe() with the client's retry policy for transport failures.
asio::awaitable<core::Status> subscribeRetrying(Subscription::State& st) {
  // With max_retries 3 there are up to four attempts: number 0 at once, then 1 to 3, each after
  // its backoff.
  for (int64_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, detail::RetryBackoff(attempt));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (st.closed) co_return std::unexpected(closedError());
    auto r = co_await subscribe(st);
    if (r || !core::Is(r.error(), kErrTransport) || attempt >= st.s.max_retries) co_return r;
  }
}

}  // namespace

asio::awaitable<core::Result<std::unique_ptr<Subscription>>> Subscription::Open(
    detail::Settings s, std::vector<std::string> channels) {
  if (channels.empty()) co_return core::Fail("redis: subscribe needs at least one channel");
  auto st = std::make_shared<State>();
  st->s = std::move(s);
  st->channels = std::move(channels);
  st->ex = co_await asio::this_coro::executor;
  if (auto r = co_await subscribeRetrying(*st); !r) co_return std::unexpected(std::move(r.error()));
  co_return std::unique_ptr<Subscription>(new Subscription(std::move(st)));
}

Subscription::~Subscription() { Close(); }

void Subscription::Close() {
  // The flag is set before the socket is closed, so a Next() woken by that close sees it and does
  // not redial. A second call, such as the destructor's after an explicit Close(), does nothing.
  if (st_->closed.exchange(true)) return;
  // The socket belongs to the subscriber's executor: close it there.
  asio::post(st_->ex, [st = st_] {
    if (st->conn) st->conn->Close();
  });
}

asio::awaitable<core::Result<Subscription::Message>> Subscription::Next() {
  auto st = st_;  // a Close() racing with this call must not free the state
  int64_t breaks = 0;
  for (;;) {
    // Also catches a Close() made during a redial, when there was no connection to close.
    if (st->closed) co_return std::unexpected(closedError());
    if (!st->pending.empty()) {
      Message m = std::move(st->pending.front());
      st->pending.pop_front();
      co_return m;
    }
    if (!st->conn) {
      if (auto r = co_await subscribeRetrying(*st); !r)
        co_return std::unexpected(std::move(r.error()));
      continue;
    }
    std::vector<Reply> r;
    auto rd = co_await st->conn->Read(1, r, std::nullopt);
    // Tested before the read's result, since closing the socket makes the read fail and that must
    // not count as a break.
    if (st->closed) co_return std::unexpected(closedError());
    if (!rd) {
      st->conn.reset();  // broken: the next round dials again
      // A connection that keeps breaking right after subscribing is
      // reported instead of being redialled forever.
      if (++breaks > st->s.max_retries + 1) co_return std::unexpected(std::move(rd.error()));
      continue;
    }
    if (auto m = asMessage(r[0])) co_return std::move(*m);
  }
}

}  // namespace redis
