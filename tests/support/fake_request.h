#pragma once
// Requests made up in memory for tests of middleware, guards and handlers:
// a body reader over a fixed text, and a call that runs a request through a
// router (or a bare chain) to its end and returns the answer.

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "http/context.h"
#include "http/router.h"
#include "support/run.h"

namespace testsupport {

// The body of a made-up request; empty by default.
class FakeBody : public http::BodyReader {
 public:
  FakeBody() = default;
  explicit FakeBody(std::string text) : text_(std::move(text)) {}

  boost::asio::awaitable<core::Result<std::string>> ReadAll(size_t limit) override {
    if (text_.size() - pos_ > limit) co_return core::Fail(std::string(http::kErrBodyTooLarge), http::kErrBodyTooLarge);
    std::string rest = text_.substr(pos_);
    pos_ = text_.size();
    co_return rest;
  }
  boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<char> out) override {
    size_t n = std::min(out.size(), text_.size() - pos_);
    std::memcpy(out.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::optional<uint64_t> ContentLength() const override {
    if (text_.empty()) return std::nullopt;
    return text_.size();
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

struct FakeRequest {
  http::bhttp::verb method = http::bhttp::verb::get;
  std::string path = "/";  // the request target; a query after "?" is allowed
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string body = {};
  std::string clientIP = "127.0.0.1";
};

struct FakeAnswer {
  unsigned status = 0;
  std::string body;
  http::bhttp::fields headers;
  http::Values values;  // what the guards set
};

// Runs the request through chain, with the path parameters given.
inline FakeAnswer Call(const http::HandlerChain& chain, const FakeRequest& r,
                       std::vector<std::pair<std::string_view, std::string>> params = {}) {
  http::RequestHeader req;
  req.method(r.method);
  req.target(r.path);
  for (const auto& [k, v] : r.headers) req.set(k, v);
  FakeBody body(r.body);
  http::Context c(req, r.path.substr(0, r.path.find('?')), r.clientIP, body);
  c.Bind(&chain, std::move(params));
  Await(c.Run());
  return {c.Res().status, c.Res().body, c.Res().headers, c.values};
}

// Runs the request through the route the router finds for it.
inline FakeAnswer Call(const http::Router& router, const FakeRequest& r) {
  auto m = router.Find(r.method, r.path.substr(0, r.path.find('?')));
  return Call(*m.chain, r, std::move(m.params));
}

}  // namespace testsupport
