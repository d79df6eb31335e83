#pragma once
// What the file tree, the ZIP extraction and the upload spool of the file
// manager share: their two refusals, who new entries belong to, and the
// chunked write. Only their sources include this.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "core/error.h"

namespace services::filemanager {

// The size of one read/write step when copying a file's bytes.
inline constexpr size_t kCopyChunk = 64 * 1024;

core::Error invalidPath();
core::Error accessDenied();

// Who new entries of a site belong to: the owner of its root folder, so
// that the hosting user can change what the file manager made for it.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool change = false;  // differs from the server's own identity
};

core::Result<Owner> siteOwner(const std::string& root);

// Hands the entry `name` of the opened folder to the owner (the entry
// itself, never what a link put there leads to).
core::Status giveTo(const Owner& o, int dirfd, const std::string& name, const std::string& path);

// Writes all n bytes, again after an interruption; false (errno set) on failure.
bool writeAll(int fd, const char* data, size_t n);

}  // namespace services::filemanager
