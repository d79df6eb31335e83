/*
 * Checks that ClientNetworkKey turns IPv6 into its lower-case /64 network, IPv4-mapped IPv6 into
 * plain IPv4, and gives back text that is no address unchanged.
 */
#include "http/client_key.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientNetworkKey, Ipv6ByItsSlash64Ipv4ByItsAddress) {
  struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:DB8:1:2::ffff", "2001:db8:1:2::/64"},
      {"fe80::1", "fe80::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ClientNetworkKey(c.address), c.key) << c.address;
}

}  // namespace
