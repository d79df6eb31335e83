#pragma once
#include <string>

#include "core/duration.h"
#include "core/time.h"
#include "http/context.h"

namespace middleware {

// Gives every request an id (the caller's "X-Request-ID", or a generated one
// that is returned in that header) and prints one "[SECURITY]" line on
// standard output when the rest of the chain has finished.
boost::asio::awaitable<void> SecurityLogger(http::Context& c);

// Unix nanoseconds, "-", and 8 characters of [a-zA-Z0-9] picked by the clock.
std::string GenerateRequestID();

// The "[SECURITY] ..." line, line feed included.
std::string SecurityLine(const std::string& stamp, unsigned status, core::Duration latency,
                         std::string_view client, std::string_view method, std::string_view path,
                         std::string_view requestID);

}  // namespace middleware
