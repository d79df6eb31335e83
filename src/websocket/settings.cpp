/*
 * Builds the route's settings by laying what an injected environment lookup yields over the
 * struct's defaults; a set WS_REQUIRE_AUTH with other text means false.
 */
#include "websocket/settings.h"

#include <charconv>
#include <string>

#include "core/text.h"

namespace websocket {

WebSocketSettings LoadWebSocketSettings(const config::EnvLookup& env) {
  WebSocketSettings s;
  if (auto v = env("WS_REQUIRE_AUTH")) {
    std::string t = core::LowerASCII(*v);
    s.RequireAuth = t == "true" || t == "1" || t == "yes";
  }
  if (auto v = env("WS_MAX_CLIENTS")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    // The whole text must parse: "12x", "0" or an overflowing number keeps 10000.
    if (ec == std::errc{} && p == v->data() + v->size() && n > 0) s.MaxClients = n;
  }
  return s;
}

WebSocketSettings LoadWebSocketSettings() {
  return LoadWebSocketSettings(config::GetEnv);
}

}  // namespace websocket
