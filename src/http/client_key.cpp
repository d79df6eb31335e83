#include "http/client_key.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

namespace http {

std::string ClientNetworkKey(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> a{};
  if (text.find(':') == std::string::npos || inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return text;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  std::array<char, INET6_ADDRSTRLEN> out{};
  if (std::memcmp(a.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, a.data() + 12, out.data(), out.size());
    return out.data();
  }
  std::memset(a.data() + 8, 0, 8);
  inet_ntop(AF_INET6, a.data(), out.data(), out.size());
  return std::string(out.data()) + "/64";
}

}  // namespace http
