#pragma once
// One request as the handlers see it: the request header, path parameters,
// the values the guards set, the response being built, and the position in
// the handler chain. The body is read on demand through the connection's
// BodyReader, so that an answer given before the body is needed (preflight,
// readiness gate, guards) never pays for reading it.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/os.h"
#include "core/small_blocks.h"

namespace http {

namespace bhttp = boost::beast::http;
using RequestHeader = bhttp::request<bhttp::empty_body>;

// Identity of a body that exceeded the route's limit (answered 413).
inline constexpr std::string_view kErrBodyTooLarge = "request body too large";

// Pulls the request body from the connection. Implemented by the server.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, at most `limit` bytes; larger bodies fail with
  // kErrBodyTooLarge. An empty body gives "".
  virtual boost::asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) = 0;
  // Up to out.size() bytes of the body; 0 at its end. For streaming routes.
  virtual boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<char> out) = 0;
  // The declared length, when the request has one.
  virtual std::optional<uint64_t> ContentLength() const = 0;
};

// A body sent from an open file (see http/file_answer.h): each part is a
// text written as it is (a multipart part header; empty for a plain answer)
// and a byte range of the file; then the closing text. The descriptor is
// closed with the response, however the answer ends.
struct FileBody {
  struct Part {
    std::string head;
    uint64_t start = 0;
    uint64_t length = 0;
  };
  core::UniqueFd fd;
  std::string name;  // for log lines
  std::vector<Part> parts;
  std::string tail;
  uint64_t length = 0;  // every byte of the body: heads, ranges and tail
};

// An answer's header fields: a dozen small nodes per answer, from blocks
// recycled per thread (see core/small_blocks.h).
using AnswerFields = bhttp::basic_fields<core::SmallBlockAllocator<char>>;

struct Response {
  unsigned status = 200;
  AnswerFields headers;
  std::string body;
  std::unique_ptr<FileBody> file;  // when set, the body comes from it and `body` is unused
  bool written = false;            // a handler or middleware has answered
};

// A connection that a handler took over (a WebSocket upgrade): the socket,
// the bytes the server had read past the request header, and that header.
// The handler owns the socket from then on; the server never touches it again.
struct TakenConnection {
  boost::asio::ip::tcp::socket socket;
  boost::beast::flat_buffer buffered;
  RequestHeader request;
  // The connection's place under the server's connection caps: the new
  // owner keeps it for as long as it keeps the socket.
  std::shared_ptr<void> hold;
};

// Hands the connection over. Implemented by the server.
class ConnectionTaker {
 public:
  virtual ~ConnectionTaker() = default;
  virtual core::Result<TakenConnection> Take() = 0;
};

class Context;
using Handler = std::function<boost::asio::awaitable<void>(Context&)>;
using HandlerChain = std::vector<Handler>;

// Caller values set by the global chain and the guards. Each is absent
// until its setter ran.
struct Values {
  std::optional<std::string> requestID;
  std::optional<std::string> userID;
  std::optional<std::string> username;
  std::optional<std::string> sessionID;
  std::optional<std::string> role;
  std::optional<std::string> agentNodeID;
};

class Context {
 public:
  Context(const RequestHeader& req, std::string path, std::string clientIP, BodyReader& body);

  // --- request ---
  bhttp::verb Method() const { return req_.method(); }
  std::string_view MethodString() const { return req_.method_string(); }
  std::string_view Target() const { return req_.target(); }
  // The decoded URL path, without the query.
  const std::string& Path() const { return path_; }
  std::string_view Header(std::string_view name) const;
  // The first value of a query parameter; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  // A path parameter (":id"); empty when the route has none of that name.
  std::string_view Param(std::string_view name) const;
  // The value of a request cookie, unescaped as a URL query value; nullopt when absent.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The peer address of the connection (forwarding headers are not trusted).
  const std::string& ClientIP() const { return clientIP_; }
  const RequestHeader& Request() const { return req_; }
  BodyReader& Body() { return body_; }

  // --- response ---
  Response& Res() { return res_; }
  void SetHeader(std::string_view name, std::string_view value);
  void Json(unsigned status, const boost::json::value& v);
  // {"error": message}
  void Error(unsigned status, std::string_view message);
  // {"data": v}
  void Data(unsigned status, const boost::json::value& v);
  // {"message": text}
  void Message(unsigned status, std::string_view text);
  // {"data": v, "message": text}: what a route that queues work answers.
  void DataMessage(unsigned status, const boost::json::value& v, std::string_view text);
  // A JSON answer written by write(json::Writer&) straight into the answer
  // body, which is reserved once at `sizeHint` bytes: list and record
  // answers build no JSON object on the way (controllers/request.h wraps
  // them in {"data": ...}).
  template <class Fn>
  void JsonWith(unsigned status, size_t sizeHint, Fn&& write) {
    json::Writer w(beginJson(sizeHint));
    write(w);
    endJson(status);
  }
  void Text(unsigned status, std::string_view contentType, std::string body);
  void Status(unsigned status);  // empty body
  bool Written() const { return res_.written; }

  // --- connection ---
  // Takes the connection over from the server, for a protocol that follows
  // this request (a WebSocket upgrade). Fails, and leaves the connection to
  // the server, when an unread request body is in the way or the connection
  // cannot be handed over; on success the server writes no answer and the
  // rest of the chain only finishes its bookkeeping (status for the log).
  core::Result<TakenConnection> TakeOver();
  bool TakenOver() const { return takenOver_; }
  void SetTaker(ConnectionTaker* taker) { taker_ = taker; }

  // --- chain ---
  // Runs the rest of the chain (middleware call this around their work).
  boost::asio::awaitable<void> Next();
  // Stops the chain after the current handler.
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }
  // Answers {"error": message} and stops the chain.
  void AbortWithError(unsigned status, std::string_view message) {
    Error(status, message);
    Abort();
  }

  Values values;

  // Set by the router before the chain starts.
  void Bind(const HandlerChain* chain, std::vector<std::pair<std::string_view, std::string>> params);
  boost::asio::awaitable<void> Run();

  // Lines that the outermost logger writes to standard output in one write
  // at the end of the request.
  std::string& TraceOut() { return trace_; }

 private:
  const RequestHeader& req_;
  std::string path_;
  std::string clientIP_;
  BodyReader& body_;
  Response res_;
  const HandlerChain* chain_ = nullptr;
  size_t index_ = 0;
  bool aborted_ = false;
  bool takenOver_ = false;
  ConnectionTaker* taker_ = nullptr;
  std::vector<std::pair<std::string_view, std::string>> params_;
  std::string trace_;

  std::string& beginJson(size_t sizeHint);
  void endJson(unsigned status);
};

// Percent-decodes a URL path ("%2F" becomes "/"; "+" stays "+"). Invalid
// escapes are kept as they are.
std::string DecodePath(std::string_view raw);
// Decodes a query component ("+" is a space).
std::string QueryUnescape(std::string_view s);
// Escapes a text as a URL query value.
std::string QueryEscape(std::string_view s);

}  // namespace http
