#pragma once
// The route table of the API and the global middleware in front of it.

#include <string_view>
#include <vector>

#include "app/wiring.h"
#include "http/context.h"
#include "http/router.h"

namespace app {

// The groups of the route table; each stands for a prefix and its guards.
enum class Guard {
  Public,     // "/api", no guard
  Protected,  // "/api", a signed-in caller
  Admin,      // "/api/admin", a signed-in "system_admin"
  Agent,      // "/api/agent", the node agent's id and key
  Engine,     // "", no guard (the WebSocket upgrade)
};

struct Route {
  Guard group;
  http::bhttp::verb method;
  std::string_view path;  // relative to the group's prefix
  http::HandlerChain handlers;  // the route's own middleware, then its handler
};

// Every route, in the order of the table.
std::vector<Route> Routes(Wiring& w);

// Installs the global middleware, then registers every route of Routes
// behind its group's guards. Call once, after Wiring::Build succeeded.
void SetupRouter(http::Router& r, Wiring& w);

}  // namespace app
