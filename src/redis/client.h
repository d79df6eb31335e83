#pragma once
// The Redis client shared by the whole server: commands, pipelines and
// subscriptions over a pool of connections, usable from every io_context
// thread at once. Commands are encoded and replies decoded by hiredis's
// formatter and reader; the I/O is ours, on Asio coroutines.
//
// co_await redis->Command("SET", key, value, "EX", 60) -> Result<Reply>.
// A Redis error reply becomes the Result's error (Redis's text, kErrReply);
// a nil reply is a Reply of type kNil. Connection failures carry
// kErrTransport and are retried on a fresh connection (max_retries) after a
// short pause; a command whose connection broke after it was sent may so
// run twice, which is the price of healing across a Redis restart. Refused
// commands and a pool time-out (kErrPoolTimeout) are not retried.
//
// Idle connections stay attached to the io_context that used them last
// and are detached when that context goes away, so the client may outlive
// the contexts that used it; a Subscription must not outlive its own.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "redis/command.h"
#include "redis/errors.h"
#include "redis/options.h"
#include "redis/pool_stats.h"
#include "redis/reply.h"
#include "redis/subscription.h"

namespace redis {

namespace detail {
class Pool;
}

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Does not connect: connections are dialled on first use.
  static std::shared_ptr<Client> Create(Options o);
  ~Client();

  std::string Addr() const;  // host ":" port, as configured
  PoolStats Stats() const;

  // Each argument is a string-like value or an integer.
  template <class... A>
  boost::asio::awaitable<core::Result<Reply>> Command(const A&... args) {
    std::vector<std::string> argv;
    argv.reserve(sizeof...(A));
    (argv.push_back(detail::ToArg(args)), ...);
    return CommandArgv(std::move(argv));
  }

  boost::asio::awaitable<core::Result<Reply>> CommandArgv(std::vector<std::string> argv);

  // All commands in one write and their replies in one read phase, in
  // order. A command that Redis refuses is a kError reply in its slot; the
  // Result fails only when the exchange itself failed.
  boost::asio::awaitable<core::Result<std::vector<Reply>>> Pipeline(
      std::vector<std::vector<std::string>> cmds);

  boost::asio::awaitable<core::Result<std::unique_ptr<Subscription>>> Subscribe(
      std::vector<std::string> channels);

 private:
  explicit Client(Options o);
  boost::asio::awaitable<core::Result<std::vector<Reply>>> roundTrip(std::string out,
                                                                     std::size_t n);

  const Options opts_;
  const detail::Settings s_;
  std::shared_ptr<detail::Pool> pool_;
};

}  // namespace redis
