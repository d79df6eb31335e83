#pragma once
// The multipart form of a certificate upload. The body is pulled through the
// streaming multipart reader (http/multipart.h), bounded as a whole, and only
// the first file part of each name is kept, each held to its own limit: the
// parts are a few kilobytes of PEM text.
//
// Errors are texts for the client ("no such file", "file is larger than
// 1 MiB", "malformed multipart form: ..."); none ever repeats a byte of the
// body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "http/context.h"

namespace controllers {

// The most one file of an upload may hold.
inline constexpr size_t kUploadPartLimit = 1 << 20;
// The most the whole form may hold: three files and their part headers.
inline constexpr size_t kUploadFormLimit = 3 * kUploadPartLimit + 64 * 1024;

// Identity of a form without the asked-for file (the file is absent, not
// unreadable).
inline constexpr std::string_view kErrNoSuchFile = "no such file";
// Identity of a request without a body: no form at all.
inline constexpr std::string_view kErrNoForm = "missing form body";

class UploadForm {
 public:
  // Reads the whole body (at most kUploadFormLimit bytes; beyond, the
  // identity http::kErrBodyTooLarge) as a multipart/form-data form.
  // `contentType` is the request's Content-Type header (its boundary
  // parameter names the delimiter).
  static boost::asio::awaitable<core::Result<UploadForm>> Read(http::BodyReader& body, std::string_view contentType);

  // The content of the first file part of that name: kErrNoSuchFile when
  // there is none, "file is larger than 1 MiB" beyond kUploadPartLimit.
  core::Result<std::string> File(std::string_view name) const;

 private:
  class Collector;
  struct FilePart {
    std::string name;
    std::string content;  // empty once it went over kUploadPartLimit
    bool tooLarge = false;
  };
  std::vector<FilePart> files_;
};

}  // namespace controllers
