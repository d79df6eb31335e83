#pragma once
// Panic recovery, the router's own middleware: an exception that escapes the
// steps after it becomes 500 with an empty body, and its text goes to the log.

#include <boost/asio/awaitable.hpp>

#include "http/context.h"

namespace http {

boost::asio::awaitable<void> Recovery(Context& c);

}  // namespace http
