#pragma once
// The router's own middleware: the access log (outermost; it also writes the
// trace lines that inner steps left in the context, in the same write) and
// panic recovery (an escaping exception becomes 500 with an empty body).

#include "http/context.h"

namespace http {

boost::asio::awaitable<void> RequestLogger(Context& c);
boost::asio::awaitable<void> Recovery(Context& c);

}  // namespace http
