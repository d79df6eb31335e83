#pragma once
// The plain file work of the handlers on paths of the agent's own (nginx's
// and PHP-FPM's configuration folders, the aside folder), which no hosting
// user can write. Blocking: run on the blocking pool.

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace agent::jobs {

// The whole file, or nullopt when it does not exist (at most 1 MiB).
core::Result<std::optional<std::string>> ReadSmallFile(const std::string& path);
// Removes the file; a missing one is fine.
core::Status RemoveFile(const std::string& path);
// Names of the entries of a folder ("." and ".." left out); a missing
// folder has none.
core::Result<std::vector<std::string>> ListFolder(const std::string& dir);
// Moves `path` (not followed when it is a link) to `asideDir`/`name`,
// making asideDir (0700, root) when missing. A missing path is fine. When
// the two lie on different file systems, the entry is renamed beside itself
// to "." + name instead, so that nothing is ever copied or deleted.
core::Result<std::string> MoveAside(const std::string& path, const std::string& asideDir, const std::string& name);
// Whether both files exist, the certificate parses, the key matches it and
// it covers the domain; the text says why not.
core::Result<bool> CertificatePairUsable(const std::string& certPath, const std::string& keyPath,
                                         const std::string& domain, std::string& why);

}  // namespace agent::jobs
