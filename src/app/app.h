#pragma once
// The composition root: builds every service and controller once, installs
// the global middleware, registers the routes and serves HTTP.

#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "http/router.h"
#include "http/server.h"

namespace app {

// What the test host changes; the server itself runs with the defaults.
struct RunOptions {
  http::ServerOptions server;
  // Registers further routes after the server's own.
  std::function<void(http::Router&)> extraRoutes;
  // The node's account list that user creation consults; empty: /etc/passwd.
  std::string passwdPath;
};

// Builds everything and serves on the port until SIGTERM or SIGINT, then
// stops gracefully and ends the process with status 0 (app/shutdown.h).
// Returns the process's exit status when start-up or listening fails.
int Run(const config::Config& cfg, uint16_t port, const RunOptions& opts = {});

}  // namespace app
