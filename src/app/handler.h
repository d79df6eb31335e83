#pragma once
// Binds a controller method to a route handler: Call<&PingController::Ping>(ping)
// is the handler that calls ping.Ping(c). The object must outlive the router.

#include "http/context.h"

namespace app {

template <auto Method, class T>
http::Handler Call(T& obj) {
  return [&obj](http::Context& c) { return (obj.*Method)(c); };
}

}  // namespace app
