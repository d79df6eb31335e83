#include "middleware/security_headers.h"

#include <array>
#include <string_view>

namespace middleware {
namespace {

using http::bhttp::field;

// The field code goes with each name: the two that have one keep it, so a
// lookup by code finds them as it would after set().
struct Header {
  field code;
  std::string_view name;
  std::string_view value;
};

constexpr std::array<Header, 7> kHeaders = {{
    {field::unknown, "X-Content-Type-Options", "nosniff"},
    {field::x_frame_options, "X-Frame-Options", "DENY"},
    {field::unknown, "X-XSS-Protection", "1; mode=block"},
    {field::unknown, "Referrer-Policy", "strict-origin-when-cross-origin"},
    {field::unknown, "Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
    {field::unknown, "Content-Security-Policy", "default-src 'self'"},
    {field::strict_transport_security, "Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
}};

}  // namespace

// Not a coroutine: it runs on every request, and handing on the rest of the
// chain's awaitable saves a frame. An answer that has no header yet (the
// usual case: this runs before any step that sets one) takes the fields by
// insert, which skips the name lookup and the search for an earlier value
// that set would do; the order on the wire is the same either way.
boost::asio::awaitable<void> SecurityHeaders(http::Context& c) {
  auto& h = c.Res().headers;
  const bool fresh = h.begin() == h.end();
  for (const auto& [code, name, value] : kHeaders) {
    if (fresh) {
      h.insert(code, name, value);
    } else {
      h.set(name, value);
    }
  }
  return c.Next();
}

}  // namespace middleware
