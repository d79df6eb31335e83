// The request head as the server parses it, then what the handlers read
// from a request: the route for its path, query values, cookies and
// headers, and the JSON body through the binder. The input is the raw
// bytes of a request; what follows the head is taken as its body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>

#include "check.h"
#include "core/json_binder.h"
#include "http/binder.h"
#include "http/request_head.h"
#include "http/router.h"

namespace {

namespace asio = boost::asio;

constexpr size_t kHeaderLimit = 64 * 1024;  // the server's default

class NoBody final : public http::BodyReader {
 public:
  asio::awaitable<core::Result<std::string>> ReadAll(size_t) override { co_return std::string(); }
  asio::awaitable<core::Result<size_t>> ReadSome(std::span<char>) override { co_return size_t{0}; }
  std::optional<uint64_t> ContentLength() const override { return std::nullopt; }
};

asio::awaitable<void> nothing(http::Context&) { co_return; }

// A few routes of the shapes the server registers: statics, parameters,
// and a static beside a parameter.
const http::Router& router() {
  static http::Router* r = [] {
    auto* r = new http::Router();
    auto api = r->Root().Sub("/api");
    api.GET("/ping", nothing);
    api.GET("/sites/:id", nothing);
    api.GET("/sites/:id/files", nothing);
    api.POST("/sites/:id/files/upload", nothing);
    api.GET("/sites/mine", nothing);
    api.DELETE("/users/:id/sessions/:sid", nothing);
    return r;
  }();
  return *r;
}

void bind(const boost::json::object& o) {
  std::string name;
  std::optional<std::string> path;
  int64_t port = 0;
  std::optional<int64_t> limit;
  double ratio = 0;
  bool enabled = false;
  std::optional<bool> recursive;
  std::vector<std::string> paths;
  boost::json::object settings;
  boost::json::value any;
  auto st = json::Binder(o)
                .Str("name", name, true)
                .OptStr("path", path)
                .Int("port", port, false, std::pair<int64_t, int64_t>{1, 65535})
                .OptInt("limit", limit)
                .Double("ratio", ratio)
                .Bool("enabled", enabled)
                .OptBool("recursive", recursive)
                .StrList("paths", paths)
                .Object("settings", settings)
                .Any("value", any)
                .Result();
  if (st) {
    FUZZ_CHECK(!name.empty());
    FUZZ_CHECK(port == 0 || (port >= 1 && port <= 65535));
  } else {
    FUZZ_CHECK(!st.error().text.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto head = http::ParseRequestHead(in, kHeaderLimit);
  if (!head) {
    FUZZ_CHECK(head.error());
    return 0;
  }
  FUZZ_CHECK(head->used > 0 && head->used <= in.size());

  NoBody body;
  http::Context c(head->header, head->path, "127.0.0.1", body);
  http::Match m = router().Find(head->header.method(), c.Path());
  FUZZ_CHECK(m.chain != nullptr);
  // A path parameter is one whole, non-empty segment of the path.
  for (const auto& [k, v] : m.params) {
    FUZZ_CHECK(!v.empty() && v.find('/') == std::string::npos);
    FUZZ_CHECK(c.Path().find("/" + v) != std::string::npos);
  }
  (void)c.Query("limit");
  (void)c.Query("");
  (void)c.Cookie("session");
  (void)c.Header("Content-Type");
  (void)http::QueryEscape(c.Path());

  auto obj = http::ParseJsonObject(in.substr(head->used));
  if (obj) bind(*obj);
  return 0;
}
