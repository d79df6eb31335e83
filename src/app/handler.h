#pragma once
// Binds a controller method to a route handler.

#include "http/context.h"

namespace app {

template <auto Method, class T>
http::Handler H(T& obj) {
  return [&obj](http::Context& c) { return (obj.*Method)(c); };
}

}  // namespace app
