#pragma once
// A subscription: its own connection in subscribe mode (never pooled),
// yielding the messages published on its channels.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "redis/options.h"

namespace redis {

class Client;

class Subscription {
 public:
  struct Message {
    std::string channel, payload;
  };

  ~Subscription();  // closes
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Waits for the next published message; confirmations and pongs are
  // skipped. When the connection breaks it dials again and subscribes anew
  // (messages published meanwhile are lost, as pub/sub always loses them for
  // an absent subscriber); it fails only when Redis stays unreachable for the
  // retries, and a later call tries again. Await it on the executor that
  // called Subscribe.
  boost::asio::awaitable<core::Result<Message>> Next();

  // May be called from any thread; a pending Next() ends with kErrClosed.
  void Close();

  struct State;  // defined and used only inside the client

 private:
  friend class Client;

  explicit Subscription(std::shared_ptr<State> st) : st_(std::move(st)) {}
  static boost::asio::awaitable<core::Result<std::unique_ptr<Subscription>>> Open(
      detail::Settings s, std::vector<std::string> channels);

  std::shared_ptr<State> st_;
};

}  // namespace redis
