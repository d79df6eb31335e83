#pragma once
// The composition root: builds every service and controller once, installs
// the global middleware, registers the routes and serves HTTP.

#include <cstdint>

#include "config/config.h"

namespace app {

// Builds everything and serves on the port until the process is killed.
// Returns the process's exit status when start-up or listening fails.
int Run(const config::Config& cfg, uint16_t port);

}  // namespace app
