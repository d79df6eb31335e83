#include "agent/jobs/accounts.h"

#include <crypt.h>

#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "agent/jobs/commands.h"

namespace agent::jobs {

namespace {

std::vector<std::string_view> splitColons(std::string_view line) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t c = line.find(':');
    parts.push_back(line.substr(0, c));
    if (c == std::string_view::npos) return parts;
    line.remove_prefix(c + 1);
  }
}

bool parseId(std::string_view s, uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<PasswdEntry> FindPasswdEntry(std::string_view passwd, std::string_view name) {
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    passwd.remove_prefix(nl == std::string_view::npos ? passwd.size() : nl + 1);
    auto f = splitColons(line);
    if (f.size() != 7 || f[0] != name) continue;
    PasswdEntry e;
    if (!parseId(f[2], e.Uid) || !parseId(f[3], e.Gid)) continue;
    e.Name = f[0];
    e.Comment = f[4];
    e.Home = f[5];
    e.Shell = f[6];
    return e;
  }
  return std::nullopt;
}

bool IsPanelAccount(const PasswdEntry& e) {
  auto inRange = [](uint32_t id) { return id >= kPanelIdMin && id <= kPanelIdMax; };
  return inRange(e.Uid) && inRange(e.Gid) && e.Comment == kPanelAccountComment && e.Shell == kNoLoginShell;
}

core::Result<std::string> SystemPasswordHash(std::string_view password) {
  if (password.find('\0') != std::string_view::npos || password.find('\n') != std::string_view::npos)
    return core::Fail("the password holds a NUL or a line break");
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> salt{};
  // A null prefix picks the library's default method; null random bytes let
  // it read the kernel's random source itself.
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt.data(), int(salt.size())))
    return core::Fail("crypt_gensalt: no salt");
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  const char* h = crypt_rn(pw.c_str(), salt.data(), data.get(), int(sizeof(crypt_data)));
  OPENSSL_cleanse(pw.data(), pw.size());
  if (!h || h[0] == '*') {
    OPENSSL_cleanse(data.get(), sizeof(crypt_data));
    return core::Fail("crypt: hashing failed");
  }
  std::string out(h);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return out;
}

}  // namespace agent::jobs
