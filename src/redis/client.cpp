/*
 * Encodes argument lists into one wire buffer, sends it over a pooled connection and hands back
 * the decoded replies. CommandArgv and Pipeline both go through roundTrip, which leases a
 * connection for each attempt and repeats the exchange after a transport failure. Subscribe
 * bypasses the pool and the retry loop: it opens from the resolved settings, and a failure goes
 * straight to the caller.
 */
#include "redis/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/pool.h"

namespace redis {

namespace asio = boost::asio;

std::shared_ptr<Client> Client::Create(Options o) {
  return std::shared_ptr<Client>(new Client(std::move(o)));
}

// Members initialise in declaration order: s_ is resolved from opts_ and the pool is built from
// s_, so the three must stay declared in that order.
Client::Client(Options o)
    : opts_(std::move(o)), s_(detail::Resolve(opts_)), pool_(std::make_shared<detail::Pool>(s_)) {}

Client::~Client() = default;

std::string Client::Addr() const { return opts_.host + ":" + opts_.port; }

PoolStats Client::Stats() const { return pool_->Stats(); }

asio::awaitable<core::Result<std::vector<Reply>>> Client::roundTrip(std::string out,
                                                                    std::size_t n) {
  // Keeps the client, and with it pool_ and s_, alive while this coroutine is suspended.
  auto self = shared_from_this();
  core::Error last;
  // With max_retries at 3 this makes at most four attempts, numbered 0 to 3, and sends the same
  // encoded buffer each time.
  for (int64_t attempt = 0;; ++attempt) {
    if (attempt > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, detail::RetryBackoff(attempt));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    {
      auto lease = co_await pool_->Get(attempt > 0);
      if (lease) {
        auto r = co_await (*lease)->Exchange(out, n, s_.write_timeout, s_.read_timeout);
        if (r) co_return std::move(r);
        last = std::move(r.error());
      } else {
        last = std::move(lease.error());
      }
    }  // a failed connection is closed here, before the next attempt
    // Only a broken connection is worth another try: a refused command
    // would be refused again, and a busy pool stays busy.
    if (!core::Is(last, kErrTransport) || attempt >= s_.max_retries) {
      co_return std::unexpected(std::move(last));
    }
  }
}

asio::awaitable<core::Result<Reply>> Client::CommandArgv(std::vector<std::string> argv) {
  if (argv.empty()) co_return core::Fail("redis: empty command");
  std::string out;
  detail::AppendCommand(out, argv);
  auto r = co_await roundTrip(std::move(out), 1);
  if (!r) co_return std::unexpected(std::move(r.error()));
  Reply& reply = r->front();
  if (reply.IsError()) co_return core::Fail(std::move(reply.str), kErrReply);
  co_return std::move(reply);
}

asio::awaitable<core::Result<std::vector<Reply>>> Client::Pipeline(
    std::vector<std::vector<std::string>> cmds) {
  if (cmds.empty()) co_return std::vector<Reply>{};
  std::string out;
  for (const auto& argv : cmds) {
    // One empty command fails the whole batch before anything is sent.
    if (argv.empty()) co_return core::Fail("redis: empty command in pipeline");
    detail::AppendCommand(out, argv);
  }
  auto r = co_await roundTrip(std::move(out), cmds.size());
  co_return r;
}

asio::awaitable<core::Result<std::unique_ptr<Subscription>>> Client::Subscribe(
    std::vector<std::string> channels) {
  auto r = co_await Subscription::Open(s_, std::move(channels));
  co_return r;
}

}  // namespace redis
