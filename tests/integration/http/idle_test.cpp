// The keep-alive deadline: a connection waiting for its next request is
// closed once the idle time-out has passed since its last answer, and never
// while it keeps sending requests, however long it lives.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <thread>

#include <boost/asio.hpp>

#include "http/router.h"
#include "http/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

std::string pingOn(tcp::socket& s) {
  asio::write(s, asio::buffer(std::string("GET /ping HTTP/1.1\r\nHost: t\r\n\r\n")));
  asio::streambuf sb;
  asio::read_until(s, sb, "pong");
  return {asio::buffers_begin(sb.data()), asio::buffers_end(sb.data())};
}

// A read that waits far beyond the time-out fails instead of hanging the run.
void boundReads(tcp::socket& s) {
  timeval tv{10, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

TEST(IdleTimeout, BusyConnectionLivesAndIdleOneIsClosed) {
  http::Router router;
  router.Root().GET("/ping", [](http::Context& c) -> asio::awaitable<void> {
    c.Text(200, "text/plain", "pong");
    co_return;
  });
  http::ServerOptions opts;
  opts.threads = 1;
  opts.idleTimeout = 300ms;
  http::Server server(router, opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { server.Run(); });

  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  boundReads(s);
  // Requests a third of the time-out apart, for three times the time-out:
  // a deadline kept from the first wait (or never moved on) would cut it.
  for (int i = 0; i < 9; ++i) {
    EXPECT_TRUE(pingOn(s).starts_with("HTTP/1.1 200 OK\r\n")) << "request " << i;
    std::this_thread::sleep_for(100ms);
  }
  // Then silence: the server ends the connection by itself.
  char byte;
  boost::system::error_code ec;
  size_t n = s.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);

  // A connection that never sends anything is closed as well.
  tcp::socket quiet(io);
  quiet.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
  boundReads(quiet);
  n = quiet.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);

  server.Stop();
  serving.join();
}
