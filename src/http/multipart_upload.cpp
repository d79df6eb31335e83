/*
 * Reads one named part by pull: fill moves a chunk from the body into the parser, the parser calls
 * the sink back, and Read hands out what the sink gathered. FindPart must succeed before Read can
 * deliver anything, and both drive the same fill.
 */
#include "http/multipart_upload.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace http {

namespace asio = boost::asio;

namespace {
constexpr size_t kChunk = 64 * 1024;
}

bool MultipartUpload::Sink::OnPartBegin(const MultipartPart& part) {
  if (!found && part.formName == wanted) found = part;
  return true;
}

bool MultipartUpload::Sink::OnPartData(std::string_view data) {
  if (found && !ended) pending.append(data);
  return true;
}

bool MultipartUpload::Sink::OnPartEnd() {
  if (!found) return true;
  ended = true;
  return false;  // nothing after the wanted part is read
}

// parser_ refers to this object's own sink_, so the object must stay where it was built.
MultipartUpload::MultipartUpload(BodyReader& body, std::string boundary, uint64_t limit)
    : body_(body), limit_(limit), parser_(std::move(boundary), sink_) {}

asio::awaitable<core::Status> MultipartUpload::fill() {
  if (overLimit_) co_return core::Fail(std::string(kErrBodyTooLarge), kErrBodyTooLarge);
  if (bodyEnded_) co_return parser_.Finish();
  std::array<char, kChunk> chunk;
  auto n = co_await body_.ReadSome(chunk);
  if (!n) co_return std::unexpected(n.error());
  if (*n == 0) {
    bodyEnded_ = true;
    co_return parser_.Finish();
  }
  size_t got = *n;
  // Like a limited reader: the bytes up to the limit are delivered, the
  // next read fails.
  if (limit_ > 0 && read_ + got > limit_) {
    // With a limit of 100, 90 bytes read and 20 arriving, 10 are passed on and the next fill
    // fails.
    got = static_cast<size_t>(limit_ - read_);
    overLimit_ = true;
  }
  read_ += got;
  co_return parser_.Feed(std::string_view(chunk.data(), got));
}

asio::awaitable<std::optional<MultipartPart>> MultipartUpload::FindPart(std::string formName) {
  sink_.wanted = std::move(formName);
  while (!sink_.found) {
    // Without this test, a body whose closing boundary has passed would be read on to its end.
    if (parser_.Done()) co_return std::nullopt;
    auto st = co_await fill();
    if (!st || (bodyEnded_ && !sink_.found)) co_return std::nullopt;
  }
  co_return sink_.found;
}

asio::awaitable<core::Result<size_t>> MultipartUpload::Read(std::span<char> out) {
  if (!sink_.found) co_return core::Fail("multipart: no part to read");
  // Loops because a chunk may yield no content, when the parser holds it back as a possible
  // delimiter. out must not be empty, or the 0 returned looks like the end.
  while (sink_.pendingPos == sink_.pending.size()) {
    sink_.pending.clear();
    sink_.pendingPos = 0;
    if (sink_.ended) co_return size_t{0};
    if (auto st = co_await fill(); !st) co_return std::unexpected(st.error());
  }
  size_t n = std::min(out.size(), sink_.pending.size() - sink_.pendingPos);
  std::memcpy(out.data(), sink_.pending.data() + sink_.pendingPos, n);
  sink_.pendingPos += n;
  co_return n;
}

}  // namespace http
