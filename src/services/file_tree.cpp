/*
 * Lists, counts, creates, renames, deletes and opens entries below a site's document root. The
 * operations that take a docroot first have the caller's path resolved and checked, by
 * safeExistingPath where links are followed or by safePathNoFollowFinal where the entry itself is
 * acted on. They then open the resolved folder or file through OpenResolved, and the folder
 * operations work by bare name relative to that descriptor, so a folder swapped afterwards does
 * not redirect them. WalkTree skips the docroot check and expects a path that is already resolved.
 * Full path strings travel along with the descriptors mainly to word the errors.
 */
#include "services/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "core/utf8.h"
#include "http/mime.h"
#include "services/file_manager_common.h"
#include "services/file_paths.h"

namespace services {

namespace {

using filemanager::giveTo;
using filemanager::invalidPath;
using filemanager::siteOwner;

// System calls take the name as a C string, so "a\0b" would act on "a"; callers test for this
// before using c_str().
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Bit 8 is the owner's read bit and bit 0 the others' execute bit, so 0754 gives "-rwxr-xr--". The
// leading "-" is fixed: folders and links get it too, and setuid, setgid and sticky bits are not
// shown.
std::string permissionText(mode_t mode) {
  std::string out = "-";
  const char* rwx = "rwx";
  for (int i = 8; i >= 0; --i) out += (mode & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  return out;
}

core::Time modTime(const struct stat& st) {
  return core::Time{st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The names in an opened folder ("." and ".." left out); the descriptor
// stays open and owned by the caller.
core::Result<std::vector<std::pair<std::string, unsigned char>>> readNames(int fd, const std::string& path) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a duplicate
  // and the caller can go on using fd for the *at calls. Both share one read position, hence the
  // rewind before reading.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(osError("open", path, errno));
  DirPtr dir(::fdopendir(copy));
  if (!dir) {
    // Saved first, because close may overwrite errno. After a failed fdopendir the copy still
    // belongs to this function.
    int err = errno;
    ::close(copy);
    return std::unexpected(osError("open", path, err));
  }
  ::rewinddir(dir.get());
  std::vector<std::pair<std::string, unsigned char>> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared before the call
    // tells the two apart.
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(osError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // d_type is a hint that some file systems leave as DT_UNKNOWN, so users of it need a fallback.
    out.emplace_back(std::string(name), e->d_type);
  }
  return out;
}

// Opens an entry of an opened folder as a folder, never through a link.
core::Result<core::UniqueFd> openSubdir(int dirfd, const std::string& name, const std::string& path) {
  int fd;
  // With O_DIRECTORY and O_NOFOLLOW a link fails the open even when it leads to a folder.
  do fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  return core::UniqueFd(fd);
}

// Folder trees are walked by recursion, one open folder per level: a tree
// deeper than this (made outside the file manager) is refused rather than
// allowed to exhaust the thread's stack or the descriptors.
constexpr int kMaxTreeDepth = 256;

core::Error tooDeep(const std::string& path) {
  return core::Error{fmt::format("open {}: folder tree deeper than {} levels", path, kMaxTreeDepth), {}};
}

// Adds everything below dirfd to counts, depth first; the starting folder itself is not counted.
// After an error counts holds a partial sum, which WalkTree discards.
core::Status walkAt(int dirfd, const std::string& path, TreeCounts& counts, const std::stop_token& stop,
                    int depth = 0) {
  // The starting folder has depth 0, so folders up to 256 levels below it are read and one at
  // level 257 ends the walk with an error.
  if (depth > kMaxTreeDepth) return std::unexpected(tooDeep(path));
  // Whoever waits has given up: free the file pool's thread.
  if (stop.stop_requested()) return core::Failf("walk {}: stopped", path);
  auto names = readNames(dirfd, path);
  if (!names) return std::unexpected(names.error());
  for (const auto& [name, type] : *names) {
    std::string child = JoinPath(path, name);
    struct stat st {};
    // The type from readNames is not used here, since the size is needed anyway. An entry that
    // vanished after the names were read ends the walk with an error.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(osError("lstat", child, errno));
    if (S_ISDIR(st.st_mode)) {
      ++counts.directories;
      auto sub = openSubdir(dirfd, name, child);
      if (!sub) return std::unexpected(sub.error());
      if (auto r = walkAt(sub->get(), child, counts, stop, depth + 1); !r) return r;
    } else {
      // Whatever is not a folder counts as a file. A link adds its own length, not its
      // destination's size, and a file with two hard links in the tree is added twice.
      ++counts.files;
      counts.usedBytes += st.st_size;
    }
  }
  return {};
}

// Removes an entry of an opened folder and, for a folder, everything below
// it; links are removed themselves. A missing entry is no error.
core::Status removeAllAt(int dirfd, const std::string& name, const std::string& path, int depth = 0) {
  // Unlinking comes first, so files and links need no type check. Linux answers EISDIR for a
  // folder, while POSIX allows EPERM; other errors are final. A failure further down leaves the
  // entries already removed gone.
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return std::unexpected(osError("unlinkat", path, unlinkErr));
  if (depth > kMaxTreeDepth) return std::unexpected(tooDeep(path));
  auto sub = openSubdir(dirfd, name, path);
  if (!sub) {
    // The folder vanished between the unlink and the open, which is as good as removed.
    if (core::Is(sub.error(), kErrNotExist)) return {};
    // Not a folder after all: the unlink's own refusal is the answer.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return std::unexpected(osError("unlinkat", path, unlinkErr));
    return std::unexpected(sub.error());
  }
  // The names are read completely before the first removal, so deleting does not disturb the
  // reading of the folder.
  auto names = readNames(sub->get(), path);
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names)
    if (auto st = removeAllAt(sub->get(), entry.first, JoinPath(path, entry.first), depth + 1); !st) return st;
  sub->reset();
  // The folder has to be empty by now: an entry added after the names were read makes this fail,
  // and the folder stays.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(osError("unlinkat", path, errno));
  return {};
}

// Relative path of a resolved path below the resolved root ("" for the root).
std::string relativeTo(const std::string& root, const std::string& path) {
  // Expects path to be root or below it and does not check. Root "/srv/site" with "/srv/site/a/b"
  // gives "a/b". Root "/" already ends in the slash, so the general case would cut one character
  // too many: "/a" would become "".
  if (path == root) return "";
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

}  // namespace

// Reads and sorts the whole folder on every call, then queries details just for the requested
// page.
core::Result<models::FileListResponse> ListDirectory(std::string_view docroot, std::string_view path,
                                                     int64_t limit, int64_t offset) {
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  auto fd = OpenResolved(sp->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "open");
  if (!fd) return std::unexpected(fd.error());
  auto names = readNames(fd->get(), sp->path);
  if (!names) return std::unexpected(names.error());

  // The lower-case key is stored so that it is computed once per entry and not in every
  // comparison.
  struct Item {
    std::string name;
    std::string key;
    bool dir;
  };
  std::vector<Item> items;
  items.reserve(names->size());
  for (auto& [name, type] : *names) {
    bool dir = type == DT_DIR;
    // A failed query sorts the entry among the files. A link to a folder sorts there as well,
    // because links are not followed.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    // Has to precede the next line, which moves name away.
    std::string key = core::LowerUTF8(name);
    items.push_back({std::move(name), std::move(key), dir});
  }
  // Folders come first, then names without regard to case: folder "z" stands before file "A", and
  // "A" before "b".
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });

  auto total = static_cast<int64_t>(items.size());
  // An offset past the end gives an empty page, not an error. With 5 entries, offset 2 and limit
  // 2, end is 4 and more follows; with offset 4, end is 5 and the listing is complete.
  if (offset > total) offset = total;
  int64_t end = std::min(offset + limit, total);
  models::FileListResponse out;
  out.Path = sp->clean;
  out.Limit = limit;
  out.Offset = offset;
  // Entry paths are built from the resolved folder, while out.Path keeps the caller's form: if
  // "/pub" is a link to "/data", Path is "/pub" and an entry's path is "/data/x".
  std::string rel = relativeTo(sp->root, sp->path);
  for (int64_t k = offset; k < end; ++k) {
    const auto& item = items[static_cast<size_t>(k)];
    struct stat st {};
    // A skipped entry makes the page shorter than limit, but NextOffset still counts it, so the
    // next page starts in the right place.
    if (::fstatat(fd->get(), item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
    models::FileEntry e;
    e.Name = item.name;
    e.Path = "/" + JoinPath(rel, item.name);
    if (S_ISDIR(st.st_mode)) {
      e.Type = "directory";
    } else {
      e.Type = "file";
      e.Size = st.st_size;
    }
    // A link has passed through the file branch above, so its Size is the length of the link
    // itself.
    if (S_ISLNK(st.st_mode)) {
      e.Type = "symlink";
      e.IsSymlink = true;
      // One byte more than the reported length shows whether the target fitted: for "a/b" the
      // buffer has 4 bytes and n is 3. A full buffer may mean a cut-off target, so Target is then
      // left unset.
      std::string target(static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1, '\0');
      ssize_t n = ::readlinkat(fd->get(), item.name.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        e.Target = std::move(target);
      }
    }
    e.ModifiedAt = modTime(st);
    e.Permissions = permissionText(st.st_mode);
    e.MimeType = std::string(http::MimeTypeByExtension(core::LowerUTF8(http::FileExtension(item.name))));
    out.Entries.push_back(std::move(e));
  }
  if (end < total) {
    out.NextOffset = end;
    out.HasMore = true;
  }
  return out;
}

// Root has to be resolved beforehand, as a link in any element is refused. The stop token is
// tested once per folder, not per entry.
core::Result<TreeCounts> WalkTree(const std::string& root, std::stop_token stop) {
  auto fd = OpenResolved(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "open");
  if (!fd) return std::unexpected(fd.error());
  TreeCounts counts;
  if (auto st = walkAt(fd->get(), root, counts, stop); !st) return std::unexpected(st.error());
  return counts;
}

core::Status MakeDirectory(std::string_view docroot, std::string_view path, std::string_view name) {
  if (auto st = validateBaseName(name); !st) return st;
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  std::string target = JoinPath(sp->path, name);
  if (hasNul(name)) return std::unexpected(osError("mkdir", target, EINVAL));
  // The owner is looked up before anything is created, so a failure here leaves nothing behind.
  auto owner = siteOwner(sp->root);
  if (!owner) return std::unexpected(owner.error());
  auto fd = OpenResolved(sp->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "mkdir");
  if (!fd) return std::unexpected(fd.error());
  std::string n(name);
  int rc;
  // An existing entry of that name fails with EEXIST, so the cleanup below is reached only for a
  // folder created here. The umask may narrow 0755.
  do rc = ::mkdirat(fd->get(), n.c_str(), 0755);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(osError("mkdir", target, errno));
  if (auto st = giveTo(*owner, fd->get(), n, target); !st) {
    ::unlinkat(fd->get(), n.c_str(), AT_REMOVEDIR);  // a folder root owns would be of no use to the owner
    return st;
  }
  return {};
}

core::Status RenameEntry(std::string_view docroot, std::string_view path, std::string_view newName) {
  if (auto st = validateBaseName(newName); !st) return st;
  auto sp = safePathNoFollowFinal(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  std::string dir(DirOf(sp->path));
  std::string dest = JoinPath(dir, newName);
  // This also stops a rename of the site root: for "/" with root "/srv/site" and new name "new",
  // dest is "/srv/new", which lies outside.
  if (auto st = ensureInside(sp->root, dest); !st) return st;
  // "rename OLD NEW: reason", the form of a failed rename of two paths.
  auto linkError = [&](int err) {
    // Cuts the front off "rename DEST: reason": 7 characters for "rename ", 2 for ": ", plus the
    // length of dest.
    std::string reason = osError("rename", dest, err).text.substr(dest.size() + 9);
    return std::unexpected(core::Error{fmt::format("rename {} {}: {}", sp->path, dest, reason), {}});
  };
  if (hasNul(newName)) return linkError(EINVAL);
  auto fd = OpenResolved(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "rename");
  if (!fd) return std::unexpected(fd.error());
  std::string oldName(BaseOf(sp->path));
  std::string nn(newName);
  // An existing folder at the destination is never replaced, even an empty one.
  struct stat dst {}, src {};
  // Only a folder is held back here. An existing file or link is left to renameat, which replaces
  // it when the source is not a folder.
  if (::fstatat(fd->get(), nn.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode)) {
    if (::fstatat(fd->get(), oldName.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return linkError(errno);
    // Only another name of the same folder (a change of case on a file
    // system that ignores it) may be renamed onto it.
    if (nn == oldName || src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) return linkError(EEXIST);
  }
  if (::renameat(fd->get(), oldName.c_str(), fd->get(), nn.c_str()) != 0) return linkError(errno);
  return {};
}

// A link is deleted itself, yet it must resolve to a place inside the site first. A path missing
// at resolution is an error; one that vanishes later counts as deleted.
core::Status DeleteEntry(std::string_view docroot, std::string_view path) {
  auto sp = safePathNoFollowFinal(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  // Comparing the clean form catches every spelling of the root, such as "", "/.." or "/a/..".
  if (sp->clean == "/") return std::unexpected(invalidPath());
  if (auto st = ensureInside(sp->root, sp->path); !st) return st;
  auto fd = OpenResolved(std::string(DirOf(sp->path)), O_RDONLY | O_DIRECTORY | O_NONBLOCK, "unlinkat");
  if (!fd) return std::unexpected(fd.error());
  return removeAllAt(fd->get(), std::string(BaseOf(sp->path)), sp->path);
}

core::Result<OpenedFile> OpenFileForRead(std::string_view docroot, std::string_view path) {
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  // The type is checked before the open: a device is never opened, and a
  // pipe is opened without waiting for a writer.
  struct stat st {};
  if (::stat(sp->path.c_str(), &st) != 0) return std::unexpected(osError("stat", sp->path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalidPath());
  // O_NONBLOCK keeps the open from hanging if a pipe took the file's place after the check; it is
  // cleared again once the type is confirmed. O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  auto fd = OpenResolved(sp->path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open");
  if (!fd) return std::unexpected(fd.error());
  OpenedFile f;
  // Asks the descriptor, not the path, so the type check and the details in f.st describe the file
  // actually opened.
  if (::fstat(fd->get(), &f.st) != 0) return std::unexpected(osError("stat", sp->path, errno));
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(invalidPath());
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  f.fd = std::move(*fd);
  // The name comes from the resolved path, so a link "latest" to "v2.zip" yields "v2.zip".
  f.name = std::string(BaseOf(sp->path));
  return f;
}

}  // namespace services
