#pragma once
// The node's account list as the handlers read it, and the password hash the
// system's own login takes. The list is read from the files (through the
// agent's root prefix) rather than through NSS, so that a test tree answers
// the same questions as the node.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace agent::jobs {

struct PasswdEntry {
  std::string Name;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string Comment;
  std::string Home;
  std::string Shell;
};

// The entry of this name in passwd text ("name:x:uid:gid:comment:home:shell"
// lines); lines that do not parse are skipped.
std::optional<PasswdEntry> FindPasswdEntry(std::string_view passwd, std::string_view name);

// Whether the agent made this account: uid and gid in the panel's range, the
// panel's comment, and no login shell. Deprovisioning removes nothing else.
bool IsPanelAccount(const PasswdEntry& e);

// A crypt(3) hash of the password in the system's default method (yescrypt
// on Debian 12), with a fresh salt, for chpasswd --encrypted. The account's
// panel hash (Argon2id) is not a method the system's login knows.
core::Result<std::string> SystemPasswordHash(std::string_view password);

}  // namespace agent::jobs
