#include "agent/http_post.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

asio::awaitable<core::Result<HttpAnswer>> Fetch(HttpRequest r) {
  auto u = boost::urls::parse_absolute_uri(r.URL);
  if (!u || u->scheme() != "http") co_return core::Fail("bad URL " + r.URL);
  const std::string host = u->host();
  const std::string port = u->has_port() ? std::string(u->port()) : "80";
  std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) target += "?" + std::string(u->encoded_query());

  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  stream.expires_after(r.Timeout);
  asio::ip::tcp::resolver resolver(ex);
  auto [rerr, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (rerr) co_return core::Fail("resolve " + host + ": " + rerr.message());
  auto [cerr, ep] = co_await stream.async_connect(results, asio::as_tuple(asio::use_awaitable));
  if (cerr) co_return core::Fail("connect " + host + ":" + port + ": " + cerr.message());

  http::request<http::string_body> req(r.Method == "GET" ? http::verb::get : http::verb::post, target, 11);
  req.set(http::field::host, host + ":" + port);
  req.set(http::field::user_agent, "quelmarin-agent");
  req.set(http::field::connection, "close");
  if (!r.NodeID.empty()) req.set("X-Node-ID", r.NodeID);
  if (!r.AgentToken.empty()) req.set("X-Agent-Token", r.AgentToken);
  if (r.Method != "GET") {
    req.set(http::field::content_type, "application/json");
    req.body() = std::move(r.Body);
    req.prepare_payload();
  }
  auto [werr, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (werr) co_return core::Fail("send to " + r.URL + ": " + werr.message());

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  auto [rdErr, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rdErr) co_return core::Fail("answer of " + r.URL + ": " + rdErr.message());
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  HttpAnswer a;
  a.Status = static_cast<int>(parser.get().result_int());
  a.Body = std::move(parser.get().body());
  co_return a;
}

}  // namespace agent
