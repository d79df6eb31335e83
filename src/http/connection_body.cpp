#include "http/connection_body.h"

#include <algorithm>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>

namespace http {
namespace asio = boost::asio;

asio::awaitable<core::Result<size_t>> ConnectionBody::ReadSome(std::span<char> out) {
  if (done_ || out.empty()) co_return size_t{0};
  if (failed_) co_return core::Fail("read body: connection failed");
  if (!body_) {
    start_ = std::chrono::steady_clock::now();
    if (expectContinue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(opts_.writeTimeout);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
      if (ec) {
        failed_ = true;
        co_return core::Fail("write 100-continue: " + ec.message());
      }
    }
    body_.emplace(std::move(header_));
    body_->body_limit(boost::none);
  }
  auto& b = body_->get().body();
  b.data = out.data();
  b.size = out.size();
  b.more = true;
  // One deadline for the whole body, which moves out as bytes arrive.
  auto earned = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(consumed_) /
                                    static_cast<double>(std::max<uint64_t>(opts_.bodyRate, 1))));
  stream_.expires_at(start_ + opts_.bodyTimeout + earned);
  auto [ec, n] = co_await bhttp::async_read(stream_, buf_, *body_, kTuple);
  if (ec && ec != bhttp::error::need_buffer) {
    failed_ = true;
    co_return core::Fail("read body: " + ec.message());
  }
  size_t got = out.size() - b.size;
  consumed_ += got;
  if (body_->is_done()) done_ = true;
  co_return got;
}

asio::awaitable<core::Result<std::string>> ConnectionBody::ReadAll(size_t limit) {
  if (length_ && *length_ > limit)
    co_return core::Fail(std::string(kErrBodyTooLarge), kErrBodyTooLarge);
  std::string out;
  if (length_) out.reserve(static_cast<size_t>(*length_));
  char chunk[16 * 1024];
  while (!done_) {
    auto n = co_await ReadSome(chunk);
    if (!n) co_return std::unexpected(n.error());
    out.append(chunk, *n);
    if (out.size() > limit) co_return core::Fail(std::string(kErrBodyTooLarge), kErrBodyTooLarge);
    if (*n == 0) break;
  }
  co_return out;
}

// Reads what is left of an unread body, up to the drain limit. Returns
// whether the connection can be kept.
asio::awaitable<bool> drain(ConnectionBody& body, const ServerOptions& opts) {
  if (body.Done()) co_return !body.Failed();
  if (body.Failed()) co_return false;
  if (auto len = body.ContentLength(); len && *len - body.Consumed() > opts.drainLimit) co_return false;
  char scratch[8 * 1024];
  uint64_t drained = 0;
  while (!body.Done()) {
    auto n = co_await body.ReadSome(scratch);
    if (!n || *n == 0) co_return body.Done();
    drained += *n;
    if (drained > opts.drainLimit) co_return false;
  }
  co_return true;
}

}  // namespace http
