#pragma once
// Identities of the Redis client's failures, so that callers (and the retry
// loop) can tell a refused command from a broken connection.

#include <string_view>

namespace redis {

// Redis answered with an error reply; the text is Redis's own.
inline constexpr std::string_view kErrReply = "redis: error reply";
// The connection failed: dial, read, write, time-out or a garbled stream.
inline constexpr std::string_view kErrTransport = "redis: transport failure";
// No pooled connection became free within the pool time-out.
inline constexpr std::string_view kErrPoolTimeout = "redis: connection pool timeout";
// Next() on a subscription that was closed.
inline constexpr std::string_view kErrClosed = "redis: subscription closed";

}  // namespace redis
