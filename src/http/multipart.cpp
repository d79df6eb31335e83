/*
 * Splits a multipart body, fed in pieces of any size, into parts for a sink, and reads the
 * parameters of header values. Feed appends to one buffer and runs a state machine over it:
 * preamble, boundary tail, part header, content, then boundary tail again. A step erases what it
 * consumed and either hands on to the next or waits for more input, leaving buffered whatever
 * could still begin a boundary. A failure is stored and repeated by later calls. Finish must
 * follow the last Feed, since only it reports a body that was cut short.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cctype>

#include "core/text.h"

namespace http {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Padding allowed between a boundary and its line end.
constexpr size_t kMaxBoundaryPadding = 256;

}  // namespace

// Without a ";" find gives npos and the whole value is the type; "Form-Data ; name=x" gives
// "form-data".
std::string ParseHeaderType(std::string_view value) { return core::LowerASCII(trim(value.substr(0, value.find(';')))); }

namespace {

// Calls fn(name, value) for each parameter of a header value, in order,
// until fn returns true. False when the walk met a malformed value (an
// unclosed quote, text after a closing quote) before fn stopped it.
template <class Fn>
bool walkParams(std::string_view value, Fn fn) {
  // A value without ";" has no parameters: the loop is skipped and the walk succeeds.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;  // past ';'
    while (i < value.size() && isSpace(value[i])) ++i;
    size_t eq = i;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    std::string_view name = trim(value.substr(i, eq - i));
    if (eq >= value.size() || value[eq] == ';') {
      // Stays on the ";" because the loop's first step moves past it.
      i = eq < value.size() ? eq : std::string_view::npos;
      continue;  // a parameter without a value
    }
    size_t j = eq + 1;
    while (j < value.size() && isSpace(value[j])) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      ++j;
      bool closed = false;
      while (j < value.size()) {
        char c = value[j++];
        // A backslash makes the next character literal, so an escaped quote does not close the
        // value and a ";" inside quotes does not end it.
        if (c == '\\' && j < value.size()) {
          v += value[j++];
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          v += c;
        }
      }
      if (!closed) return false;
      while (j < value.size() && value[j] != ';') {
        if (!isSpace(value[j])) return false;  // text after the closing quote
        ++j;
      }
    } else {
      size_t end = value.find(';', j);
      if (end == std::string_view::npos) end = value.size();
      v = std::string(trim(value.substr(j, end - j)));
      j = end;
    }
    // Stopping here leaves the rest of the value unread, so a malformed parameter further on goes
    // unnoticed.
    if (fn(name, std::move(v))) return true;
    i = j < value.size() ? j : std::string_view::npos;
  }
  return true;
}

}  // namespace

std::optional<std::string> HeaderParam(std::string_view value, std::string_view key) {
  std::optional<std::string> found;
  // The first match wins: "name=a; name=b" gives "a". The walk's result can be ignored, as a
  // malformed value met before the match leaves found empty.
  walkParams(value, [&](std::string_view name, std::string v) {
    if (!core::EqualFoldASCII(name, key)) return false;
    found = std::move(v);
    return true;
  });
  return found;
}

bool HeaderParamsWellFormed(std::string_view value) {
  // Never stops the walk, so the value is checked to its end.
  return walkParams(value, [](std::string_view, std::string) { return false; });
}

std::optional<std::string> MultipartBoundary(std::string_view contentType) {
  if (ParseHeaderType(contentType) != "multipart/form-data") return std::nullopt;
  auto b = HeaderParam(contentType, "boundary");
  // The length cap also bounds delimiter_, at 74 bytes, and with it the content held back between
  // calls.
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  return b;
}

// The line break before a boundary is part of delimiter_, so it is not delivered as content. The
// sink is held by reference and must outlive the parser.
MultipartParser::MultipartParser(std::string boundary, MultipartSink& sink)
    : dashBoundary_("--" + boundary), delimiter_("\r\n--" + boundary), sink_(sink) {}

core::Status MultipartParser::fail(std::string text, std::string_view id) {
  state_ = State::kFailed;
  error_ = core::Error{std::move(text), id};
  buf_.clear();
  return std::unexpected(error_);
}

bool MultipartParser::parseHeaders(std::string_view block, MultipartPart& out) {
  while (!block.empty()) {
    size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    // The block comes without its closing blank line, so the last line has no line break and
    // empties the block.
    block = eol == std::string_view::npos ? std::string_view{} : block.substr(eol + 2);
    if (line.empty()) continue;
    if (isSpace(line.front())) continue;  // a folded continuation; we read no such header
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (!core::EqualFoldASCII(trim(line.substr(0, colon)), "content-disposition")) continue;
    std::string_view value = trim(line.substr(colon + 1));
    out.formName = ParseHeaderType(value) == "form-data" ? HeaderParam(value, "name").value_or("") : "";
    out.fileName = HeaderParam(value, "filename");
    // If the header is repeated, the last one sets the names, but a malformed one stays recorded.
    out.dispositionMalformed = out.dispositionMalformed || !HeaderParamsWellFormed(value);
  }
  return true;
}

core::Status MultipartParser::Feed(std::string_view data) {
  if (state_ == State::kFailed) return std::unexpected(error_);
  // Whatever follows the closing boundary is ignored.
  if (Done()) return {};
  buf_.append(data);
  for (;;) {
    std::optional<core::Status> now;
    switch (state_) {
      case State::kPreamble:
        now = takePreamble();
        break;
      case State::kBoundaryTail:
        now = takeBoundaryTail();
        break;
      case State::kHeaders:
        now = takePartHeader();
        break;
      case State::kBody:
        now = takePartData();
        break;
      case State::kDone:
      case State::kStopped:
        buf_.clear();
        return {};
      case State::kFailed:
        return std::unexpected(error_);
    }
    // A step without a result has changed state and consumed bytes, so the loop goes on; one call
    // can deliver several parts.
    if (now) return *now;
  }
}

core::Status MultipartParser::stopReading() {
  state_ = State::kStopped;
  buf_.clear();
  return {};
}

std::optional<core::Status> MultipartParser::takePreamble() {
  // The first boundary starts the body or a line of the preamble. At
  // the front of the buffer that holds only before any preamble was
  // dropped: after that, the byte before it is gone and the candidate
  // was already judged with it.
  size_t pos = 0;
  for (;;) {
    pos = buf_.find(dashBoundary_, pos);
    if (pos == std::string::npos) break;
    if (pos == 0 ? !preambleDropped_ : buf_[pos - 1] == '\n') break;
    ++pos;
  }
  if (pos == std::string::npos) {
    // Keep what could still begin a boundary, and the byte before it.
    size_t keep = dashBoundary_.size() + 1;
    // For boundary "abc" the last 6 bytes stay: 5 for "--abc" and one for the line break test.
    if (buf_.size() > keep) {
      buf_.erase(0, buf_.size() - keep);
      preambleDropped_ = true;
    }
    return core::Status{};
  }
  buf_.erase(0, pos + dashBoundary_.size());
  state_ = State::kBoundaryTail;
  return std::nullopt;
}

std::optional<core::Status> MultipartParser::takeBoundaryTail() {
  // Two bytes are needed to tell the closing "--" from a line end.
  if (buf_.size() < 2) return core::Status{};
  if (buf_.starts_with("--")) {
    state_ = State::kDone;
    buf_.clear();
    return core::Status{};
  }
  size_t i = 0;
  while (i < buf_.size() && isSpace(buf_[i])) ++i;
  // Tested before waiting for more, so endless padding fails instead of growing the buffer.
  if (i > kMaxBoundaryPadding) return fail("multipart: malformed boundary line", kErrMultipartBoundaryLine);
  if (buf_.size() - i < 2) return core::Status{};
  if (buf_.compare(i, 2, "\r\n") != 0) return fail("multipart: malformed boundary line", kErrMultipartBoundaryLine);
  buf_.erase(0, i + 2);
  state_ = State::kHeaders;
  return std::nullopt;
}

std::optional<core::Status> MultipartParser::takePartHeader() {
  size_t end;
  size_t skip;
  // A part without headers starts with its blank line; searching for the double line break would
  // run on into the content.
  if (buf_.starts_with("\r\n")) {
    end = 0;
    skip = 2;
  } else {
    end = buf_.find("\r\n\r\n");
    skip = 4;
  }
  if (end == std::string::npos) {
    if (buf_.size() > kMaxPartHeaderBytes) return fail("multipart: part header too large", kErrMultipartPartHeader);
    return core::Status{};
  }
  // Tested again because one large chunk can bring an oversized header together with its end.
  if (end > kMaxPartHeaderBytes) return fail("multipart: part header too large", kErrMultipartPartHeader);
  MultipartPart part;
  if (!parseHeaders(std::string_view(buf_).substr(0, end), part))
    return fail("multipart: malformed part header", kErrMultipartPartHeader);
  // The part owns copies of its strings, so its header can be erased before the sink sees it.
  buf_.erase(0, end + skip);
  state_ = State::kBody;
  if (!sink_.OnPartBegin(part)) return stopReading();
  return std::nullopt;
}

std::optional<core::Status> MultipartParser::takePartData() {
  // A delimiter counts only when what follows it can end a boundary
  // line; "--boundaryX" inside the content is content.
  size_t from = 0;
  size_t pos;
  for (;;) {
    pos = buf_.find(delimiter_, from);
    if (pos == std::string::npos) break;
    size_t after = pos + delimiter_.size();
    if (after >= buf_.size()) break;  // need one more byte to decide
    char c = buf_[after];
    if (c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n') break;
    from = pos + 1;
  }
  if (pos == std::string::npos || pos + delimiter_.size() >= buf_.size()) {
    // Keep what could still be the start of a delimiter.
    size_t keep = pos != std::string::npos ? buf_.size() - pos : std::min(buf_.size(), delimiter_.size());
    // With a 7-byte delimiter and 100 buffered bytes, 93 go out and 7 stay, whether no delimiter
    // was found or one ends exactly at the buffer's end.
    size_t emit = buf_.size() - keep;
    if (emit > 0) {
      // The view points into buf_ and is valid only during the call.
      bool more = sink_.OnPartData(std::string_view(buf_).substr(0, emit));
      buf_.erase(0, emit);
      if (!more) {
        state_ = State::kStopped;
        buf_.clear();
      }
    }
    return core::Status{};
  }
  // An empty part gets no OnPartData call, only its begin and end.
  if (pos > 0 && !sink_.OnPartData(std::string_view(buf_).substr(0, pos))) return stopReading();
  buf_.erase(0, pos + delimiter_.size());
  // The part ends before the rest of the boundary line is read, so Feed can still fail after a
  // complete part.
  if (!sink_.OnPartEnd()) return stopReading();
  state_ = State::kBoundaryTail;
  return std::nullopt;
}

core::Status MultipartParser::Finish() {
  if (state_ == State::kFailed) return std::unexpected(error_);
  if (Done()) return {};
  std::string_view where = kErrMultipartPartEnd;
  // A body that stops right after a boundary is still in kBody, with exactly the delimiter held
  // back for the deciding byte, and counts as a boundary line failure.
  if (state_ == State::kPreamble) {
    where = kErrMultipartNoBoundary;
  } else if (state_ == State::kBoundaryTail || (state_ == State::kBody && buf_ == delimiter_)) {
    where = kErrMultipartBoundaryLine;  // the body ends in, or right after, a boundary
  } else if (state_ == State::kHeaders) {
    where = kErrMultipartHeaderEnd;
  }
  return fail("multipart: unexpected end of body", where);
}

}  // namespace http
