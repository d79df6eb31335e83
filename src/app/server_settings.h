#pragma once
// The HTTP server's settings that come from the environment, read once at
// start: the connection caps.
//
//   MAX_CONNECTIONS             open connections in all (default 20000)
//   MAX_CONNECTIONS_PER_CLIENT  open connections from one client address
//                               (default 4096)
//
// A value that is not a positive integer keeps the default.

#include "config/env.h"
#include "http/server.h"

namespace app {

void LoadConnectionLimits(http::ServerOptions& opts, const config::EnvLookup& env);
void LoadConnectionLimits(http::ServerOptions& opts);

}  // namespace app
