#pragma once
// Answers of the 5xx kind: the client gets the route's own text, and the
// server's log gets one line with the request id, the route and the cause,
// so that an operator can find what went wrong.

#include <string_view>

#include "core/error.h"
#include "http/context.h"

namespace http {

// Answers {"error": message} with `status` and logs
// "request <id>: <method> <path>: <status> <message>[: <cause>]", every
// outside value escaped. The cause is left out when the message already
// ends with it.
void ServerError(Context& c, unsigned status, std::string_view message, const core::Error& cause);

}  // namespace http
