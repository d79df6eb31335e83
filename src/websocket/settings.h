#pragma once
// The operator's settings of the "/ws" route, read once from the
// environment at start.

#include <cstddef>

#include "config/env.h"

namespace websocket {

inline constexpr size_t kDefaultMaxClients = 10000;

struct WebSocketSettings {
  // WS_REQUIRE_AUTH: "true", "1" or "yes" (any case) makes the upgrade
  // require an access token or the refresh cookie of a live session.
  bool RequireAuth = false;
  // WS_MAX_CLIENTS: clients at once (a positive integer); unset or invalid
  // keeps the default.
  size_t MaxClients = kDefaultMaxClients;
};

WebSocketSettings LoadWebSocketSettings(const config::EnvLookup& env);
WebSocketSettings LoadWebSocketSettings();

}  // namespace websocket
