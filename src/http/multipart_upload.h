#pragma once
// The one part of a multipart/form-data request body that a handler wants,
// pulled from the connection as the handler reads it: the body is fed to the
// MultipartParser a chunk at a time, so neither the body nor the part is
// ever held in memory. Parts before the wanted one are skipped, parts after
// it are never read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/context.h"
#include "http/multipart.h"

namespace http {

class MultipartUpload {
 public:
  // `limit` > 0 caps the whole body: reading beyond it fails with
  // kErrBodyTooLarge.
  MultipartUpload(BodyReader& body, std::string boundary, uint64_t limit);

  // Reads up to the header of the first part whose form name is `formName`.
  // nullopt when the body ended, was malformed or could not be read before.
  boost::asio::awaitable<std::optional<MultipartPart>> FindPart(std::string formName);
  // Up to out.size() bytes of that part's content; 0 at its end. A body
  // that breaks off, goes over the limit or turns malformed fails.
  boost::asio::awaitable<core::Result<size_t>> Read(std::span<char> out);

 private:
  class Sink final : public MultipartSink {
   public:
    bool OnPartBegin(const MultipartPart& part) override;
    bool OnPartData(std::string_view data) override;
    bool OnPartEnd() override;

    std::string wanted;
    std::optional<MultipartPart> found;
    bool ended = false;
    std::string pending;  // content of the wanted part not yet handed out
    size_t pendingPos = 0;
  };

  // Feeds the next chunk of the body to the parser.
  boost::asio::awaitable<core::Status> fill();

  BodyReader& body_;
  uint64_t limit_;
  uint64_t read_ = 0;
  bool bodyEnded_ = false;
  bool overLimit_ = false;
  Sink sink_;
  MultipartParser parser_;
};

}  // namespace http
