/*
 * Sets a fixed group of browser-facing protection headers on the response and then runs the rest
 * of the chain.
 */
#include "middleware/security_headers.h"

namespace middleware {

boost::asio::awaitable<void> SecurityHeaders(http::Context& c) {
  auto& h = c.Res().headers;
  h.set("X-Content-Type-Options", "nosniff");
  h.set("X-Frame-Options", "DENY");
  h.set("X-XSS-Protection", "1; mode=block");
  h.set("Referrer-Policy", "strict-origin-when-cross-origin");
  h.set("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
  h.set("Content-Security-Policy", "default-src 'self'");
  // 31536000 seconds are 365 days.
  h.set("Strict-Transport-Security", "max-age=31536000; includeSubDomains");
  co_await c.Next();
}

}  // namespace middleware
