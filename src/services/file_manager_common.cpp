/*
 * Shared helpers for code that creates entries in a site's tree: siteOwner reads an owner from the
 * root folder, giveTo applies it to an entry, and writeAll pushes a buffer through a descriptor.
 */
#include "services/file_manager_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "services/file_paths.h"

namespace services::filemanager {

core::Error invalidPath() {
  return core::Error{std::string(kErrInvalidFilePath), kErrInvalidFilePath, core::ErrorKind::Invalid};
}
core::Error accessDenied() {
  return core::Error{std::string(kErrFileAccessDenied), kErrFileAccessDenied, core::ErrorKind::Forbidden};
}

core::Result<Owner> siteOwner(const std::string& root) {
  auto fd = OpenResolved(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "stat");
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(osError("stat", root, errno));
  // One differing id is enough: a root of 1000:1000 under a server running as 0:0 sets change, so
  // giveTo will chown.
  return Owner{st.st_uid, st.st_gid, st.st_uid != ::geteuid() || st.st_gid != ::getegid()};
}

// Hands the entry `name` of the opened folder to the owner (the entry
// itself, never what a link put there leads to).
core::Status giveTo(const Owner& o, int dirfd, const std::string& name, const std::string& path) {
  if (!o.change) return {};
  if (::fchownat(dirfd, name.c_str(), o.uid, o.gid, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(osError("chown", path, errno));
  return {};
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      // Nothing was written, so data and n still describe the same remainder.
      if (errno == EINTR) continue;
      return false;
    }
    // A short write is normal: 4096 of 65536 bytes taken leaves 61440 for the next turn.
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace services::filemanager
