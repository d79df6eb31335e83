/*
 * Handles a backup's files and folders through plain POSIX calls: making a private folder,
 * removing trees, measuring space, and syncing, hashing and renaming a finished file. Both public
 * removal functions end in one recursive helper that works on open descriptors. For a file to be
 * durable under its final name, SyncAndDigest has to come before RenameDurably, because the latter
 * syncs only the folder and not the file's data.
 */
#include "agent/jobs/backup_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <span>

#include <openssl/evp.h>

#include "core/encoding.h"
#include "core/os.h"

namespace agent::jobs {

namespace {

core::Status osFail(std::string_view op, const std::string& path, int err) {
  return core::Fail(core::OsErrorText(op, path, err));
}

// Removes the entries of the open folder fd, then nothing else: the caller
// removes the folder itself. Every entry is opened relative to its folder
// with O_NOFOLLOW, so a link is removed, never followed.
core::Status removeBelow(int fd, const std::string& shown) {
  // fdopendir takes over fd, and the closedir after the loop closes it; failures inside the loop
  // therefore break instead of returning.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return osFail("open", shown, errno);
  }
  core::Status st;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat sb;
    if (::fstatat(::dirfd(d), e->d_name, &sb, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(sb.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        st = osFail("open", shown + "/" + e->d_name, errno);
        break;
      }
      st = removeBelow(sub, shown + "/" + e->d_name);
      if (!st) break;
      if (::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR) != 0) {
        st = osFail("remove", shown + "/" + e->d_name, errno);
        break;
      }
    } else if (::unlinkat(::dirfd(d), e->d_name, 0) != 0) {
      st = osFail("remove", shown + "/" + e->d_name, errno);
      break;
    }
  }
  ::closedir(d);
  return st;
}

// nftw passes its callback no argument of the caller's, so the sum lives here, one per thread to
// keep parallel walks apart.
thread_local uint64_t treeBytes = 0;

int countFile(const char*, const struct stat* sb, int type, FTW*) {
  // Adds the length, not the blocks used: a sparse file of 1 GiB counts as 1 GiB.
  if (type == FTW_F && S_ISREG(sb->st_mode)) treeBytes += static_cast<uint64_t>(sb->st_size);
  return 0;
}

}  // namespace

core::Status EnsurePrivateFolder(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return osFail("create", dir, errno);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osFail("open", dir, errno);
  core::UniqueFd guard(fd);
  // Both calls act on the folder just opened, whatever the path names by now, and correct an
  // existing folder's owner and mode.
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) return osFail("set the owner of", dir, errno);
  return {};
}

core::Status RemoveTree(const std::string& path) {
  struct stat sb;
  if (::lstat(path.c_str(), &sb) != 0) return errno == ENOENT ? core::Status{} : osFail("stat", path, errno);
  if (!S_ISDIR(sb.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return osFail("remove", path, errno);
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return osFail("open", path, errno);
  if (auto st = removeBelow(fd, path); !st) return st;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return osFail("remove", path, errno);
  return {};
}

core::Status RemoveEntriesStartingWith(const std::string& dir, const std::string& prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? core::Status{} : osFail("open", dir, errno);
  // Names are gathered and the folder closed before anything is removed, as readdir promises
  // little about a folder that changes during the scan.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& n : names)
    if (auto st = RemoveTree(dir + "/" + n); !st) return st;
  return {};
}

uint64_t TreeBytes(const std::string& path) {
  // An earlier walk on this thread leaves its sum behind. The 32 below limits the folders held
  // open at once, not the depth.
  treeBytes = 0;
  ::nftw(path.c_str(), countFile, 32, FTW_PHYS | FTW_MOUNT);
  return treeBytes;
}

core::Result<uint64_t> FreeBytes(const std::string& dir) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0) return core::Fail(core::OsErrorText("statvfs", dir, errno));
  // Blocks times block size: 2,000,000 blocks of 4096 bytes give 8,192,000,000, more than 32 bits
  // hold.
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

core::Result<FileDigest> SyncAndDigest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::OsErrorText("open", path, errno));
  core::UniqueFd guard(fd);
  if (::fsync(fd) != 0) return core::Fail(core::OsErrorText("fsync", path, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  // Summed from the bytes hashed, so size and checksum describe the same read; an empty file gives
  // 0.
  int64_t size = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      EVP_MD_CTX_free(md);
      return core::Fail(core::OsErrorText("read", path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), static_cast<size_t>(n));
    size += n;
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, out, &len);
  EVP_MD_CTX_free(md);
  return FileDigest{"sha256:" + core::HexLower(std::span<const uint8_t>(out, len)), size};
}

core::Status RenameDurably(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return osFail("rename", from, errno);
  // "/backup/a.tar" gives "/backup"; "/a.tar" gives "", opened as "/". The rename has already
  // taken place, so an error from here on means it may not survive a crash, not that the old name
  // still exists.
  std::string dir = to.substr(0, to.rfind('/'));
  int fd = ::open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osFail("open", dir, errno);
  core::UniqueFd guard(fd);
  if (::fsync(fd) != 0) return osFail("fsync", dir, errno);
  return {};
}

}  // namespace agent::jobs
