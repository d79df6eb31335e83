#pragma once
// A streaming reader of multipart/form-data bodies: bytes go in as they come
// from the connection, in pieces of any size, and the parts come out through
// a sink, header first, then their content in pieces, then their end. It
// holds at most one part header and a boundary's length of content, never a
// whole part, and does no I/O of its own.
//
//   MultipartParser p(boundary, sink);
//   while (more input) if (auto st = p.Feed(chunk); !st) ...;   // malformed
//   if (auto st = p.Finish(); !st) ...;                          // truncated

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace http {

// What the reader knows about one part, from its Content-Disposition.
struct MultipartPart {
  std::string formName;                 // "name" of a form-data disposition; empty otherwise
  std::optional<std::string> fileName;  // the "filename" parameter as sent, when present
  // A Content-Disposition of the part has a parameter that cannot be read
  // (see HeaderParamsWellFormed); the fields above are read around it.
  bool dispositionMalformed = false;
};

// Identities of the reader's failures, by where the body broke, for callers
// that word them their own way; the texts stay "multipart: ...".
inline constexpr std::string_view kErrMultipartNoBoundary = "multipart: ended before the first boundary";
inline constexpr std::string_view kErrMultipartBoundaryLine = "multipart: bad boundary line";
inline constexpr std::string_view kErrMultipartPartHeader = "multipart: bad part header";
inline constexpr std::string_view kErrMultipartHeaderEnd = "multipart: ended in a part header";
inline constexpr std::string_view kErrMultipartPartEnd = "multipart: ended in a part";

class MultipartSink {
 public:
  virtual ~MultipartSink() = default;
  // Each returns false to stop the reader: the rest of the input is ignored
  // and Feed and Finish succeed from then on.
  virtual bool OnPartBegin(const MultipartPart& part) = 0;
  virtual bool OnPartData(std::string_view data) = 0;
  virtual bool OnPartEnd() = 0;
};

// The largest header block of one part; a longer one is malformed.
inline constexpr size_t kMaxPartHeaderBytes = 16 * 1024;

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartSink& sink);

  // Takes the next bytes of the body. Fails ("multipart: ...", with one of
  // the identities above) on a malformed body; after a failure every call
  // fails the same way.
  core::Status Feed(std::string_view data);
  // The body ended: fails unless the closing boundary was seen (or the sink
  // stopped the reader).
  core::Status Finish();
  // The closing boundary was seen or the sink stopped the reader.
  bool Done() const { return state_ == State::kDone || state_ == State::kStopped; }

 private:
  enum class State { kPreamble, kBoundaryTail, kHeaders, kBody, kDone, kStopped, kFailed };
  core::Status fail(std::string text, std::string_view id);
  // The sink stopped the reader: the rest of the input is ignored.
  core::Status stopReading();
  // Feed's steps, one per state: each consumes what it can of buf_ and
  // gives nullopt when it moved to the next state, else what Feed returns
  // now (wait for more input, or a failure).
  std::optional<core::Status> takePreamble();
  std::optional<core::Status> takeBoundaryTail();
  std::optional<core::Status> takePartHeader();
  std::optional<core::Status> takePartData();
  bool parseHeaders(std::string_view block, MultipartPart& out);

  std::string dashBoundary_;  // "--" + boundary
  std::string delimiter_;     // "\r\n--" + boundary
  MultipartSink& sink_;
  State state_ = State::kPreamble;
  std::string buf_;  // input not yet consumed
  bool preambleDropped_ = false;  // part of the preamble was dropped from buf_
  core::Error error_;
};

// The boundary of a "multipart/form-data" Content-Type (type compared without
// case, the parameter quoted or not); nullopt for any other type, a missing
// or empty boundary, or one longer than 70 characters.
std::optional<std::string> MultipartBoundary(std::string_view contentType);

// A header value of the form `type; key=value; key="quoted value"`: the
// lower-cased type and the value of one parameter (key compared without
// case); nullopt when the parameter is absent or the value malformed.
std::string ParseHeaderType(std::string_view value);
std::optional<std::string> HeaderParam(std::string_view value, std::string_view key);
// Whether every parameter of the value can be read: no unclosed quote and
// no text after a closing one. (A parameter without "=" is passed over.)
bool HeaderParamsWellFormed(std::string_view value);

}  // namespace http
