#pragma once
// Files the agent writes whole (vhosts, pools, certificates): a temporary
// file beside the target, written, fsync'ed, given its mode and owner, then
// renamed over the target and the folder fsync'ed. A crash leaves either
// the old file or the new one, never half of one; the temporary name is
// created exclusively and links are never followed.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace agent {

struct FileOwner {
  uid_t Uid = 0;
  gid_t Gid = 0;
};

core::Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                             std::optional<FileOwner> owner = std::nullopt);

// The file's content, or nullopt when it does not exist; links are not
// followed, and files above maxBytes fail.
core::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes = 16 << 20);

}  // namespace agent
