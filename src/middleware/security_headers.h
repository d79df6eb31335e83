#pragma once
#include "http/context.h"

namespace middleware {

// Sets the fixed security headers on every answer, errors and 404 included.
boost::asio::awaitable<void> SecurityHeaders(http::Context& c);

}  // namespace middleware
