#pragma once
// The unit in which per-client limits count a client. One IPv6 host usually
// holds a whole /64 and can change its address within it at will, so an
// IPv6 client counts as its /64; an IPv4 client (also written as an
// IPv4-mapped IPv6 address) as its address.

#include <string>
#include <string_view>

namespace http {

// "2001:db8:1:2::/64" for any address of that /64, "192.0.2.7" for
// "192.0.2.7" and "::ffff:192.0.2.7"; text that is no address comes back
// unchanged.
std::string ClientNetworkKey(std::string_view address);

}  // namespace http
