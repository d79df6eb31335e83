#pragma once
// Writing an answer on a connection: its status line and header block from
// one string, bytes bodies and file bodies (sendfile), and the plain-text
// answers the connection gives itself before any route runs. Used by the
// session of http/session.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/fields.hpp>

#include "core/error.h"
#include "http/context.h"
#include "http/server.h"

namespace http {

// "HTTP/1.1 <status> <reason>" with that text as its body, and the
// connection closed after it.
boost::asio::awaitable<void> writeSimple(boost::beast::tcp_stream& stream, unsigned status, std::string_view reason,
                                         const ServerOptions& opts);

// Sends a byte range of a file with sendfile(2). The socket is non-blocking:
// a full send buffer waits for room under the write time-out. A file that
// ends before the range does (it shrank) fails the answer.
boost::asio::awaitable<core::Status> sendRange(boost::asio::ip::tcp::socket& sock, int fd, uint64_t offset,
                                               uint64_t length, const ServerOptions& opts);
// The parts of a file answer, each with its head, and its tail.
boost::asio::awaitable<core::Status> sendFileBody(boost::beast::tcp_stream& stream, const FileBody& f,
                                                  const ServerOptions& opts);

// The status line and header block of an answer. Written from one string
// next to the body: the generic serializer costs a multiple of this, which
// shows on every request. Content-Length is the length of the body the
// answer has, also when it is not sent (HEAD).
void serializeHeader(std::string& head, unsigned version, unsigned status, const AnswerFields& fields, bool keep,
                     std::optional<uint64_t> contentLength);

// What goes out first: the header block and the bytes body, if it is sent.
using AnswerBuffers = std::array<boost::asio::const_buffer, 2>;

// Makes `head` the header block of the answer `r` to `req` and gives the
// buffers to send. An answer that sends no body (HEAD, 1xx, 204, 304)
// closes its file now.
AnswerBuffers prepareAnswer(std::string& head, const RequestHeader& req, Response& r, bool keep);

// One non-blocking send of what the socket takes at once; a full send
// buffer is no error. Gives the bytes sent.
size_t sendNow(boost::asio::ip::tcp::socket& sock, const AnswerBuffers& out, boost::beast::error_code& ec);

// Whether sendNow left anything of the answer: the rest of its buffers, or
// a file body.
bool answerLeft(const AnswerBuffers& out, size_t sent, const Response& r);

// Writes what sendNow left, under the write time-out, then the file body.
// False when the connection must end: a failed write, or a file that can no
// longer give the length the header promised (logged).
boost::asio::awaitable<bool> finishAnswer(boost::beast::tcp_stream& stream, const AnswerBuffers& out, size_t sent,
                                          Response& r, const ServerOptions& opts);

}  // namespace http
