#pragma once
// The request body as the connection delivers it, read only when a handler
// asks for it, and what is left of an unread body drained after the answer.
// Used by the session of http/session.h.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/error.h"
#include "http/context.h"
#include "http/server.h"

namespace http {

// The completion of every operation on a connection: errors come back as
// values, never as exceptions.
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

// The header parser is turned into a buffer-body parser on first use, so
// nothing is read unless a handler asks for it.
class ConnectionBody final : public BodyReader {
 public:
  ConnectionBody(boost::beast::tcp_stream& stream, boost::beast::flat_buffer& buf,
                 bhttp::request_parser<bhttp::empty_body>& header, const ServerOptions& opts,
                 bool expectContinue)
      : stream_(stream), buf_(buf), header_(header), opts_(opts), expectContinue_(expectContinue) {
    if (header_.is_done()) done_ = true;
    if (auto len = header_.content_length()) length_ = *len;
  }

  std::optional<uint64_t> ContentLength() const override { return length_; }
  bool Done() const { return done_; }
  bool Failed() const { return failed_; }
  bool Started() const { return body_.has_value(); }
  uint64_t Consumed() const { return consumed_; }

  boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<char> out) override;
  boost::asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) override;

 private:
  boost::beast::tcp_stream& stream_;
  boost::beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::empty_body>& header_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> body_;
  const ServerOptions& opts_;
  bool expectContinue_;
  std::optional<uint64_t> length_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
  bool failed_ = false;
  uint64_t consumed_ = 0;
};

// Reads what is left of an unread body, up to the drain limit. Returns
// whether the connection can be kept.
boost::asio::awaitable<bool> drain(ConnectionBody& body, const ServerOptions& opts);

}  // namespace http
