#pragma once
// The access log, the router's outermost middleware: it also writes the
// trace lines that inner steps left in the context, in the same write.

#include <string>
#include <string_view>

#include "core/duration.h"
#include "http/context.h"

namespace http {

// "YYYY/MM/DD - HH:MM:SS" of the current local time, as the per-request
// trace lines write it; the text belongs to the calling thread.
const std::string& RequestStamp();

// Appends "<stamp> | <status> | <latency> | <client> | <method> " with the
// column widths that every per-request trace line shares (3, 13 and 15
// right-aligned, 7 left-aligned); control characters in the client and the
// method are escaped.
void AppendRequestColumns(std::string& out, std::string_view stamp, unsigned status,
                          core::Duration latency, std::string_view client, std::string_view method);

// Writes the access line and the inner steps' trace lines of each request
// once the chain has finished. Lines go out in batches per pass of the I/O
// thread's event loop (see request_log.cpp).
boost::asio::awaitable<void> RequestLogger(Context& c);

// Writes the calling thread's queued request lines now; each I/O thread
// calls it when its event loop has stopped, so that no line is left behind.
void FlushRequestLines();

}  // namespace http
