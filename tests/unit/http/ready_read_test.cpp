#include "http/ready_read.h"

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/connection_body.h"

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using http::kTuple;

// A connected pair on loopback: `server` is read through the reader, `peer`
// is the client that writes.
struct Pair {
  asio::io_context io{1};
  tcp::socket server{io};
  tcp::socket peer{io};

  explicit Pair(bool nonBlocking = true) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    peer.connect(acc.local_endpoint());
    acc.accept(server);
    if (nonBlocking) server.non_blocking(true);
  }
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kTuple);
}

// What the reader returned, read by read: the bytes, or the error's name.
using Reads = std::vector<std::string>;

struct Step {
  std::string send;  // written by the peer (empty: nothing)
  std::chrono::milliseconds after;  // before the write
};

// The peer writes `steps` while the server side reads `reads` times with a
// buffer of `room` bytes; with close, the peer closes after its last step.
Reads run(bool nonBlocking, size_t room, std::vector<Step> steps, int reads, bool close) {
  Pair p(nonBlocking);
  http::ReadyReader reader(p.server);
  Reads got;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (auto& s : steps) {
      co_await pause(s.after);
      if (!s.send.empty()) co_await asio::async_write(p.peer, asio::buffer(s.send), kTuple);
    }
    if (close) p.peer.close();
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::string buf(room, '\0');
    for (int i = 0; i < reads; ++i) {
      auto [ec, n] = co_await reader.AsyncRead(asio::buffer(buf), kTuple);
      got.push_back(ec ? "error:" + ec.message() : buf.substr(0, n));
      if (ec) break;
    }
  }, asio::detached);
  p.io.run_for(5s);
  return got;
}

}  // namespace

// A read that took fewer bytes than it had room for marks the socket as
// emptied; bytes that come afterwards must still wake the next read, and a
// read that filled its buffer leaves the rest to be read at once.
TEST(ReadyReader, ReadsWhatComesAfterAShortReadAndWhatIsLeftAfterAFullOne) {
  struct Case {
    const char* name;
    size_t room;
    std::vector<Step> steps;
    int reads;
    bool close;
    Reads want;
  };
  std::vector<Case> cases = {
      {"short read, then more later", 64, {{"abc", 0ms}, {"def", 30ms}, {"ghi", 30ms}}, 3, false,
       {"abc", "def", "ghi"}},
      {"more than the buffer holds", 4, {{"0123456789", 0ms}}, 3, false, {"0123", "4567", "89"}},
      {"buffer filled exactly, then more", 4, {{"0123", 0ms}, {"45", 30ms}}, 2, false, {"0123", "45"}},
      {"the peer closes after a short read", 64, {{"abc", 0ms}, {"", 30ms}}, 2, true,
       {"abc", "error:End of file"}},
  };
  for (bool nonBlocking : {true, false}) {
    for (const auto& c : cases) {
      EXPECT_EQ(run(nonBlocking, c.room, c.steps, c.reads, c.close), c.want)
          << c.name << (nonBlocking ? "" : " (blocking socket: asio's own read)");
    }
  }
}

// The keep-alive deadline and the server's stop end a waiting read by
// cancelling the socket; so does closing it.
TEST(ReadyReader, CancelAndCloseEndAWaitingRead) {
  for (bool closeIt : {false, true}) {
    Pair p;
    http::ReadyReader reader(p.server);
    boost::system::error_code got;
    bool done = false;
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      char buf[16];
      auto [ec, n] = co_await reader.AsyncRead(asio::buffer(buf), kTuple);
      got = ec;
      done = true;
    }, asio::detached);
    asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
      co_await pause(30ms);
      boost::system::error_code ec;
      if (closeIt) {
        p.server.close(ec);
      } else {
        p.server.cancel(ec);
      }
    }, asio::detached);
    p.io.run_for(5s);
    ASSERT_TRUE(done) << (closeIt ? "close" : "cancel");
    EXPECT_EQ(got, asio::error::operation_aborted) << (closeIt ? "close" : "cancel");
  }
}
