#pragma once
// The file work of a site backup below the backup root, a folder of the
// agent's own (root, 0700) that no hosting user can reach. Blocking: run on
// the blocking pool.

#include <cstdint>
#include <string>

#include "core/error.h"

namespace agent::jobs {

// Makes `dir` (and its parent when it is the backup root's) a root-owned
// folder of mode 0700; an existing one that is a link or not a folder fails.
core::Status EnsurePrivateFolder(const std::string& dir);
// Removes `path` and everything below it without following a link; a
// missing path is fine.
core::Status RemoveTree(const std::string& path);
// Removes every entry of `dir` whose name starts with `prefix`.
core::Status RemoveEntriesStartingWith(const std::string& dir, const std::string& prefix);
// The bytes of the regular files below `path` (links not followed, other
// file systems not entered); 0 for a missing path.
uint64_t TreeBytes(const std::string& path);
// Bytes an unprivileged writer may still use on the file system of `dir`.
core::Result<uint64_t> FreeBytes(const std::string& dir);
// "sha256:<hex>" of a file and its size, after an fsync of it.
struct FileDigest {
  std::string Checksum;
  int64_t Size = 0;
};
core::Result<FileDigest> SyncAndDigest(const std::string& path);
// rename(2), then an fsync of the target's folder.
core::Status RenameDurably(const std::string& from, const std::string& to);

}  // namespace agent::jobs
