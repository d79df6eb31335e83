#pragma once
// Answers with a file that the caller opened: the header first, then the
// body straight from the descriptor on the connection's own I/O (never the
// whole file in memory). Download routes call ServeFile; the rules it applies
// (conditions on the modification time, byte ranges) are PlanFileAnswer.
//
//   core::UniqueFd fd = ...;                        // opened by the route
//   c.SetHeader("Content-Disposition", http::AttachmentDisposition(name));
//   co_await http::ServeFile(c, std::move(fd), name, modTime, size);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/time.h"
#include "core/os.h"
#include "http/context.h"

namespace http {

// Sets the answer to the file: Content-Type (the one the caller set, else by
// the name's extension, else sniffed from the first bytes), Last-Modified
// (unless modTime is unset), Content-Length, Accept-Ranges, and the status
// that the request's conditions and range ask for. The descriptor is closed
// when the answer has been sent, or when it cannot be. `size` is the file's
// size as the caller found it; a file that shrinks meanwhile ends the
// connection after what could be sent.
boost::asio::awaitable<void> ServeFile(Context& c, core::UniqueFd fd, std::string name,
                                       core::Time modTime, uint64_t size);

// `attachment; filename="NAME"` with the name's double quotes and
// backslashes escaped and its line breaks written as spaces.
std::string AttachmentDisposition(std::string_view filename);

// --- the rules, apart from any I/O ---

struct ByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The request headers that decide a file answer (empty when absent).
struct FileConditions {
  bhttp::verb method = bhttp::verb::get;
  std::string_view range;
  std::string_view ifRange;
  std::string_view ifMatch;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifUnmodifiedSince;
};

enum class FileOutcome {
  kFull,                // 200, the whole file
  kPartial,             // 206, the ranges in the plan (several: multipart/byteranges)
  kNotModified,         // 304
  kPreconditionFailed,  // 412
  kNoOverlap,           // 416 with "Content-Range: bytes */size"
  kInvalidRange,        // 416, a Range header we cannot read
};

struct FilePlan {
  FileOutcome outcome = FileOutcome::kFull;
  std::vector<ByteRange> ranges;
};

// `modUnix` is the modification time in whole seconds since the epoch, or
// nullopt when unknown (then no condition on it applies and an If-Range
// never matches). Files have no entity tags, so If-Match holds only for "*"
// and If-None-Match fails only for "*".
FilePlan PlanFileAnswer(const FileConditions& req, std::optional<int64_t> modUnix, uint64_t size);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(int64_t unixSeconds);
// The three date forms HTTP allows (the one above, RFC 850's and asctime's);
// nullopt for anything else.
std::optional<int64_t> ParseHTTPDate(std::string_view text);

}  // namespace http
