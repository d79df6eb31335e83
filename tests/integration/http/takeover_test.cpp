// A handler takes the connection over (as the WebSocket upgrade does) and
// speaks its own protocol on it, starting with the bytes the server had
// already read past the request header.

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio.hpp>

#include "http/router.h"
#include "http/server.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// What a hub would do with the connection: greet, hand back what was
// buffered, then echo whatever comes until the peer goes.
asio::awaitable<void> echo(http::TakenConnection conn) {
  std::string early(static_cast<const char*>(conn.buffered.data().data()), conn.buffered.size());
  std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\n" + early;
  co_await asio::async_write(conn.socket, asio::buffer(hello), asio::use_awaitable);
  char buf[256];
  for (;;) {
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(buf),
                                                        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(conn.socket, asio::buffer(buf, n), asio::use_awaitable);
  }
}

asio::awaitable<void> upgrade(http::Context& c) {
  auto conn = c.TakeOver();
  if (!conn) {
    c.Error(409, conn.error().text);
    co_return;
  }
  c.Res().status = 101;
  auto ex = conn->socket.get_executor();
  asio::co_spawn(ex, echo(std::move(*conn)), asio::detached);
}

std::string readExactly(tcp::socket& s, size_t n) {
  std::string out(n, '\0');
  asio::read(s, asio::buffer(out));
  return out;
}

std::string readHeader(tcp::socket& s, asio::streambuf& sb) {
  asio::read_until(s, sb, "\r\n\r\n");
  std::string all(asio::buffers_begin(sb.data()), asio::buffers_end(sb.data()));
  size_t end = all.find("\r\n\r\n") + 4;
  sb.consume(end);
  return all.substr(0, end);
}

}  // namespace

TEST(Takeover, HandlerSpeaksOnTheTakenSocket) {
  http::Router router;
  router.Root().GET("/upgrade", upgrade);
  router.Root().POST("/upgrade", upgrade);
  router.Root().GET("/ping", [](http::Context& c) -> asio::awaitable<void> {
    c.Text(200, "text/plain", "pong");
    co_return;
  });
  http::ServerOptions opts;
  opts.threads = 1;
  http::Server server(router, opts);
  ASSERT_TRUE(server.Listen("127.0.0.1", 0));
  std::thread serving([&] { server.Run(); });

  asio::io_context io;
  {
    // A request with a body cannot be taken over before the body is read:
    // the handler's error goes out as a normal answer and the connection
    // stays usable for the next request.
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    std::string req =
        "POST /upgrade HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
        "GET /ping HTTP/1.1\r\nHost: t\r\n\r\n";
    asio::write(s, asio::buffer(req));
    asio::streambuf sb;
    std::string head = readHeader(s, sb);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 409 ")) << head;
    std::string body = "{\"error\":\"take over connection: request body not read\"}";
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size())), std::string::npos) << head;
    while (sb.size() < body.size()) asio::read(s, sb, asio::transfer_at_least(1));
    EXPECT_EQ(std::string(asio::buffers_begin(sb.data()), asio::buffers_begin(sb.data()) + body.size()),
              body);
    sb.consume(body.size());
    head = readHeader(s, sb);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 ")) << head;
  }
  {
    tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), server.Port()});
    // "EARLY" arrives with the header, so the server has buffered it.
    asio::write(s, asio::buffer(std::string("GET /upgrade HTTP/1.1\r\nHost: t\r\n\r\nEARLY")));
    std::string expect = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\n\r\nEARLY";
    EXPECT_EQ(readExactly(s, expect.size()), expect);
    asio::write(s, asio::buffer(std::string("LATER")));
    EXPECT_EQ(readExactly(s, 5), "LATER");
  }
  server.Stop();
  serving.join();
}
