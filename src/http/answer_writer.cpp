/*
 * Sends an answer in stages: prepareAnswer renders the header and pairs it with the body, sendNow
 * writes what the socket takes at once, and finishAnswer sends the remainder and any file when
 * answerLeft reports some. The AnswerBuffers only point into head and r.body, so both must stay
 * unchanged until the last byte is out. File ranges go from descriptor to socket through sendfile,
 * outside the stream and its deadline, so sendRange runs a timer of its own. writeSimple stands
 * apart and builds a complete plain-text answer itself.
 */
#include "http/answer_writer.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "http/connection_body.h"

namespace http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// The 4 in the length covers a three-digit status and the space: "404 Not Found" is 4 + 9 = 13
// bytes. The write's result is dropped, as the answer announces the end of the connection anyway.
asio::awaitable<void> writeSimple(beast::tcp_stream& stream, unsigned status,
                                  std::string_view reason, const ServerOptions& opts) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{} {}",
      status, reason, 4 + reason.size(), status, reason);
  stream.expires_after(opts.writeTimeout);
  co_await asio::async_write(stream, asio::buffer(msg), kTuple);
}

asio::awaitable<core::Status> sendRange(tcp::socket& sock, int fd, uint64_t offset, uint64_t length,
                                        const ServerOptions& opts) {
  using namespace asio::experimental::awaitable_operators;
  beast::error_code ec;
  // Without this a full socket buffer would block the whole thread inside sendfile instead of
  // returning EAGAIN.
  sock.native_non_blocking(true, ec);
  if (ec) co_return core::Fail(ec.message());
  // sendfile advances off itself and leaves the descriptor's own position alone, so ranges can be
  // sent in any order.
  auto off = static_cast<off_t>(offset);
  std::optional<asio::steady_timer> timer;
  uint64_t sinceYield = 0;
  while (length > 0) {
    // At most 1 MiB per call, so with full writes the pause below comes after every eighth call.
    size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1 << 20));
    ssize_t n = ::sendfile(sock.native_handle(), fd, &off, chunk);
    if (n > 0) {
      length -= static_cast<uint64_t>(n);
      sinceYield += static_cast<uint64_t>(n);
      // A fast reader of a big file must not keep the other connections of
      // this thread waiting.
      if (sinceYield >= (8u << 20)) {
        sinceYield = 0;
        co_await asio::post(sock.get_executor(), asio::use_awaitable);
      }
      continue;
    }
    // The file is shorter than the range asked for; looping on would never reduce length.
    if (n == 0) co_return core::Fail("file ended early");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      co_return core::Fail(std::error_code(errno, std::generic_category()).message());
    if (!timer) timer.emplace(sock.get_executor());
    // The deadline starts anew at each wait, so it limits how long the client may stall, not the
    // whole transfer.
    timer->expires_after(opts.writeTimeout);
    auto which = co_await (sock.async_wait(tcp::socket::wait_write, kTuple) || timer->async_wait(kTuple));
    if (which.index() == 1) co_return core::Fail("write timeout");
    if (auto [wec] = std::get<0>(which); wec) co_return core::Fail(wec.message());
  }
  co_return core::Status{};
}

// Each part is its head from memory followed by its file range; the tail closes the sequence. The
// first failure stops everything, since later bytes would land at the wrong place in the body.
asio::awaitable<core::Status> sendFileBody(beast::tcp_stream& stream, const FileBody& f,
                                           const ServerOptions& opts) {
  for (const auto& part : f.parts) {
    if (!part.head.empty()) {
      stream.expires_after(opts.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(part.head), kTuple);
      if (ec) co_return core::Fail(ec.message());
    }
    auto st = co_await sendRange(stream.socket(), f.fd.get(), part.start, part.length, opts);
    if (!st) co_return st;
  }
  if (!f.tail.empty()) {
    stream.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(f.tail), kTuple);
    if (ec) co_return core::Fail(ec.message());
  }
  co_return core::Status{};
}

void serializeHeader(std::string& head, unsigned version, unsigned status, const AnswerFields& fields,
                     bool keep, std::optional<uint64_t> contentLength) {
  head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  fmt::format_int code(status);
  head.append(code.data(), code.size());
  head += ' ';
  head += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  head += "\r\n";
  for (const auto& f : fields) {
    // Both fields are written below from keep and contentLength; copying them here could send them
    // twice or with conflicting values.
    if (f.name() == bhttp::field::connection || f.name() == bhttp::field::content_length) continue;
    head += f.name_string();
    head += ": ";
    head += f.value();
    head += "\r\n";
  }
  // Only a departure from the version's default is spelled out: 1.0 closes and 1.1 stays open
  // unless told otherwise.
  if (version == 10 && keep) {
    head += "Connection: keep-alive\r\n";
  } else if (version != 10 && !keep) {
    head += "Connection: close\r\n";
  }
  if (contentLength) {
    head += "Content-Length: ";
    fmt::format_int len(*contentLength);
    head.append(len.data(), len.size());
    head += "\r\n";
  }
  head += "\r\n";
}

AnswerBuffers prepareAnswer(std::string& head, const RequestHeader& req, Response& r, bool keep) {
  const bool headOnly = req.method() == bhttp::verb::head;
  const bool noBody = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  std::optional<uint64_t> length;
  // Taken before the file is released below. HEAD for a 5000-byte file thus still reports
  // Content-Length: 5000 but sends no body, while 204, 304 and 1xx carry no length at all.
  if (!noBody) length = r.file ? r.file->length : r.body.size();
  if (noBody || headOnly) r.file.reset();  // closes the file now

  head.clear();
  serializeHeader(head, req.version() == 10 ? 10 : 11, r.status, r.headers, keep, length);
  AnswerBuffers out{asio::buffer(head), asio::const_buffer()};
  if (!(noBody || headOnly || r.file)) out[1] = asio::buffer(r.body);
  return out;
}

// Header and body go out in one gathered write. A full socket is no error here but 0 bytes sent;
// other failures stay in ec. The socket must be non-blocking, or write_some waits.
size_t sendNow(tcp::socket& sock, const AnswerBuffers& out, beast::error_code& ec) {
  size_t sent = sock.write_some(out, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    sent = 0;
  }
  return sent;
}

// An open file counts as left even when the header is completely sent.
bool answerLeft(const AnswerBuffers& out, size_t sent, const Response& r) {
  return sent < out[0].size() + out[1].size() || r.file;
}

asio::awaitable<bool> finishAnswer(beast::tcp_stream& stream, const AnswerBuffers& out, size_t sent, Response& r,
                                   const ServerOptions& opts) {
  if (sent < out[0].size() + out[1].size()) {
    beast::buffers_suffix<AnswerBuffers> rest(out);
    // Skips across both buffers: with a 200-byte header, a 1000-byte body and 300 sent, the last
    // 900 body bytes remain. All of this must be out before the file starts.
    rest.consume(sent);
    stream.expires_after(opts.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream, rest, kTuple);
    if (ec) co_return false;
  }
  if (r.file) {
    auto st = co_await sendFileBody(stream, *r.file, opts);
    if (!st) {
      // The header promised a length that can no longer be kept: ending
      // the connection is the only way to tell the client.
      logx::Printf("http: send file {}: {}", r.file->name, st.error().text);
      r.file.reset();
      co_return false;
    }
    r.file.reset();
  }
  co_return true;
}

}  // namespace http
