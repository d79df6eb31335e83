/*
 * Adds the cross-origin headers for a listed origin and ends OPTIONS requests here, while other
 * methods go on down the chain. An unlisted origin is not refused: its request runs as usual, only
 * without these headers.
 */
#include "middleware/cors.h"

#include <memory>

#include "core/encoding.h"

namespace middleware {

bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  for (const auto& a : allowed)
    if (core::ConstantTimeEqual(a, origin)) return true;
  return false;
}

namespace {

// Gives the plain-function handler below an awaitable to return when nothing is left to run.
boost::asio::awaitable<void> answered() { co_return; }

}  // namespace

http::Handler CORS(std::vector<std::string> allowedOrigins) {
  // Copies of the handler share this one immutable list.
  auto allowed = std::make_shared<const std::vector<std::string>>(std::move(allowedOrigins));
  // Not a coroutine: every request passes here, and handing on the rest of
  // the chain's awaitable saves a frame.
  return [allowed](http::Context& c) -> boost::asio::awaitable<void> {
    std::string_view origin = c.Header("Origin");
    if (OriginAllowed(*allowed, origin)) {
      auto& h = c.Res().headers;
      h.set("Access-Control-Allow-Origin", origin);
      h.set("Access-Control-Allow-Credentials", "true");
      h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
      h.set("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Request-ID");
      h.set("Access-Control-Max-Age", "86400");
    }
    // Comes after the headers are set, so that the 204 for a listed origin carries them.
    if (c.Method() == http::bhttp::verb::options) {
      c.Status(204);
      c.Abort();
      return answered();
    }
    return c.Next();
  };
}

}  // namespace middleware
