#pragma once
// The multipart form of a certificate upload, read whole into memory: its
// parts are a few kilobytes of PEM text, so the body is taken with one
// bounded read and split here. Each file part is held to its own limit.
//
// Errors are texts for the client ("no such file", "file is larger than
// 1 MiB", ...); none ever repeats a byte of the body.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace controllers {

// The most one file of an upload may hold.
inline constexpr size_t kUploadPartLimit = 1 << 20;
// The most the whole form may hold: three files and their part headers.
inline constexpr size_t kUploadFormLimit = 3 * kUploadPartLimit + 64 * 1024;

// Identity of a form without the asked-for file (the file is absent, not
// unreadable).
inline constexpr std::string_view kErrNoSuchFile = "no such file";
// Identity of an empty body: no form at all, so no optional file either.
inline constexpr std::string_view kErrMissingFormBody = "missing form body";

class UploadForm {
 public:
  struct Part {
    std::string name;
    std::string fileName;  // empty: a plain field, not a file
    size_t offset = 0;     // of the content in the body
    size_t length = 0;
  };

  // Splits a multipart/form-data body. `contentType` is the request's
  // Content-Type header (its boundary parameter names the delimiter).
  static core::Result<UploadForm> Parse(std::string_view contentType, std::string body);

  // The content of the first file part of that name: kErrNoSuchFile when
  // there is none, "file is larger than 1 MiB" beyond kUploadPartLimit.
  core::Result<std::string> File(std::string_view name) const;

  const std::vector<Part>& Parts() const { return parts_; }
  std::string_view Content(const Part& p) const { return std::string_view(body_).substr(p.offset, p.length); }

 private:
  std::string body_;
  std::vector<Part> parts_;
};

}  // namespace controllers
