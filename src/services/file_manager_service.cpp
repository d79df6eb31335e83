#include "services/file_manager_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "config/env.h"
#include "core/blocking.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/mime.h"
#include "services/site_backup_service.h"  // CleanPath

namespace services {

namespace asio = boost::asio;

namespace {

constexpr double kGiB = 1073741824.0;
constexpr size_t kCopyChunk = 64 * 1024;

core::Error invalidPath() {
  return core::Error{std::string(kErrInvalidFilePath), kErrInvalidFilePath, core::ErrorKind::Invalid};
}
core::Error accessDenied() {
  return core::Error{std::string(kErrFileAccessDenied), kErrFileAccessDenied, core::ErrorKind::Forbidden};
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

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
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(osError("open", path, errno));
  DirPtr dir(::fdopendir(copy));
  if (!dir) {
    int err = errno;
    ::close(copy);
    return std::unexpected(osError("open", path, err));
  }
  ::rewinddir(dir.get());
  std::vector<std::pair<std::string, unsigned char>> out;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return std::unexpected(osError("readdirent", path, errno));
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(std::string(name), e->d_type);
  }
  return out;
}

// Opens an entry of an opened folder as a folder, never through a link.
core::Result<core::UniqueFd> openSubdir(int dirfd, const std::string& name, const std::string& path) {
  int fd;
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

core::Status walkAt(int dirfd, const std::string& path, TreeCounts& counts, const std::stop_token& stop,
                    int depth = 0) {
  if (depth > kMaxTreeDepth) return std::unexpected(tooDeep(path));
  // Whoever waits has given up: free the file pool's thread.
  if (stop.stop_requested()) return core::Failf("walk {}: stopped", path);
  auto names = readNames(dirfd, path);
  if (!names) return std::unexpected(names.error());
  for (const auto& [name, type] : *names) {
    std::string child = JoinPath(path, name);
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected(osError("lstat", child, errno));
    if (S_ISDIR(st.st_mode)) {
      ++counts.directories;
      auto sub = openSubdir(dirfd, name, child);
      if (!sub) return std::unexpected(sub.error());
      if (auto r = walkAt(sub->get(), child, counts, stop, depth + 1); !r) return r;
    } else {
      ++counts.files;
      counts.usedBytes += st.st_size;
    }
  }
  return {};
}

// Removes an entry of an opened folder and, for a folder, everything below
// it; links are removed themselves. A missing entry is no error.
core::Status removeAllAt(int dirfd, const std::string& name, const std::string& path, int depth = 0) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  int unlinkErr = errno;
  if (unlinkErr != EISDIR && unlinkErr != EPERM) return std::unexpected(osError("unlinkat", path, unlinkErr));
  if (depth > kMaxTreeDepth) return std::unexpected(tooDeep(path));
  auto sub = openSubdir(dirfd, name, path);
  if (!sub) {
    if (core::Is(sub.error(), kErrNotExist)) return {};
    // Not a folder after all: the unlink's own refusal is the answer.
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      return std::unexpected(osError("unlinkat", path, unlinkErr));
    return std::unexpected(sub.error());
  }
  auto names = readNames(sub->get(), path);
  if (!names) return std::unexpected(names.error());
  for (const auto& entry : *names)
    if (auto st = removeAllAt(sub->get(), entry.first, JoinPath(path, entry.first), depth + 1); !st) return st;
  sub->reset();
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return std::unexpected(osError("unlinkat", path, errno));
  return {};
}

// Relative path of a resolved path below the resolved root ("" for the root).
std::string relativeTo(const std::string& root, const std::string& path) {
  if (path == root) return "";
  if (root == "/") return path.substr(1);
  return path.substr(root.size() + 1);
}

// Who new entries of a site belong to: the owner of its root folder, so
// that the hosting user can change what the file manager made for it.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool change = false;  // differs from the server's own identity
};

core::Result<Owner> siteOwner(const std::string& root) {
  auto fd = OpenResolved(root, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "stat");
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(osError("stat", root, errno));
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
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// --- ZIP extraction ---

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

core::Error zipError(zip_error_t* err) {
  return core::Error{"zip: " + core::LowerFirst(zip_error_strerror(err)), {}};
}

// What one extraction has made so far, so that a stop can take exactly that
// away again. Files are written under a temporary name beside their target
// and put in place when every entry is done, so that a stop leaves the
// files that were there untouched.
struct ExtractRun {
  const ExtractLimits& limits;
  Owner owner;
  int64_t written = 0;
  std::vector<std::string> madeDirs;  // real paths, in the order made
  struct Pending {
    std::string dir;     // the real folder
    std::string temp;    // the name written
    std::string name;    // the name it gets
    std::string target;  // the lexical path, for errors
  };
  std::vector<Pending> pending;
  std::unordered_set<std::string> pendingTargets;
};

// The identity of a limit's stop: everything this extraction made goes.
constexpr std::string_view kExtractStopped = "zip extraction stopped at a limit";

// Opens the folder `path` (lexical, inside the site), creating it and its
// missing parents with 0755 for the site's owner. The longest part that
// exists already was checked by the caller; below it every folder is
// created and opened one element at a time without following links, so a
// link swapped in is refused instead of followed. Gives the folder and
// where it really is.
core::Result<std::pair<core::UniqueFd, std::string>> makeDirsAt(ExtractRun& run, const std::string& existingReal,
                                                                const std::string& existingLexical,
                                                                const std::string& path) {
  auto fd = OpenResolved(existingReal, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "mkdir");
  if (!fd) return std::unexpected(fd.error());
  std::string_view rest = std::string_view(path).substr(std::min(path.size(), existingLexical.size()));
  std::string done = existingLexical;
  std::string real = existingReal;
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string_view::npos) j = rest.size();
    std::string elem(rest.substr(i, j - i));
    i = j + 1;
    if (elem.empty()) continue;
    done = JoinPath(done, elem);
    real = JoinPath(real, elem);
    if (::mkdirat(fd->get(), elem.c_str(), 0755) == 0) {
      run.madeDirs.push_back(real);
      if (auto st = giveTo(run.owner, fd->get(), elem, done); !st) return std::unexpected(st.error());
    } else if (errno != EEXIST) {
      return std::unexpected(osError("mkdir", done, errno));
    }
    int next = ::openat(fd->get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP) return std::unexpected(accessDenied());
      return std::unexpected(osError("mkdir", done, errno));
    }
    *fd = core::UniqueFd(next);
  }
  return std::make_pair(std::move(*fd), std::move(real));
}

// The longest leading part of `dir` that exists, and where it really is;
// that place must lie inside the root.
core::Result<std::pair<std::string, std::string>> existingAncestor(const std::string& root, std::string dir) {
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOTDIR) {
      // A file stands where a folder must be made: name it, as making the
      // folders would.
      std::string up(DirOf(dir));
      while (up != "/" && ::stat(up.c_str(), &st) != 0) up = std::string(DirOf(up));
      return std::unexpected(osError("mkdir", up, ENOTDIR));
    }
    if (err != ENOENT || dir == "/") return std::unexpected(osError("mkdir", dir, err));
    dir = std::string(DirOf(dir));
  }
  char* r = ::realpath(dir.c_str(), nullptr);
  if (r == nullptr) return std::unexpected(osError("lstat", dir, errno));
  std::string real(r);
  ::free(r);
  if (!ensureInside(root, real)) return std::unexpected(accessDenied());
  return std::make_pair(std::move(dir), std::move(real));
}

struct EntryMode {
  bool dir = false;
  bool link = false;
  mode_t perm = 0;
};

EntryMode entryMode(zip_t* za, zip_uint64_t i, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) == 0) {
    if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
      auto mode = static_cast<mode_t>(attr >> 16);
      m.link = S_ISLNK(mode);
      m.dir = S_ISDIR(mode);
      m.perm = mode & 0777;
    } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
      m.dir = (attr & 0x10) != 0;
      m.perm = m.dir ? 0777 : 0666;
      if (attr & 0x01) m.perm &= static_cast<mode_t>(~0222);
    }
  }
  if (!name.empty() && name.back() == '/') m.dir = true;
  return m;
}

core::Error limitStop(std::string text) { return core::Error{std::move(text), kExtractStopped}; }

core::Error capStop(int64_t max) {
  return limitStop(fmt::format("zip archive exceeds the extraction limit of {} bytes", max));
}

core::Error spaceStop() {
  return limitStop("not enough disk space to extract the zip archive: 5% of the file system must stay available");
}

// Whether n more bytes may go to the file system of fd.
core::Status roomFor(const ExtractRun& run, int fd, int64_t n, const std::string& path) {
  if (run.limits.maxBytes > 0 && n > run.limits.maxBytes - run.written)
    return std::unexpected(capStop(run.limits.maxBytes));
  auto space = run.limits.space(fd);
  if (!space) return std::unexpected(limitStop(osError("statvfs", path, errno).text));
  if (space->available - n < space->total / 20) return std::unexpected(spaceStop());
  return {};
}

core::Status extractFile(ExtractRun& run, zip_t* za, zip_uint64_t i, int parentfd, const std::string& parentReal,
                         const std::string& target, mode_t perm) {
  std::string base(BaseOf(target));
  struct stat st {};
  if (::fstatat(parentfd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return std::unexpected(osError("open", target, EISDIR));
  // Written under a fresh name, created exclusively (a link put in its
  // place is never followed), and renamed over the target at the end.
  std::string temp = ".qm-extract-" + core::NewUUID();
  int raw;
  do raw = ::openat(parentfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
  while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ELOOP) return std::unexpected(accessDenied());
    return std::unexpected(osError("open", target, errno));
  }
  core::UniqueFd out(raw);
  struct Temp {
    int dir;
    const std::string& name;
    bool keep = false;
    ~Temp() {
      if (!keep) ::unlinkat(dir, name.c_str(), 0);
    }
  } guard{parentfd, temp};
  if (run.owner.change && ::fchown(out.get(), run.owner.uid, run.owner.gid) != 0)
    return std::unexpected(osError("chown", target, errno));
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, i, 0));
  if (!in) return std::unexpected(zipError(zip_get_error(za)));
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(zipError(zip_file_get_error(in.get())));
    if (n == 0) break;
    // What the archive's directory declares may be a lie: the bytes
    // themselves are counted.
    if (auto room = roomFor(run, out.get(), n, target); !room) return room;
    if (!writeAll(out.get(), buf.data(), static_cast<size_t>(n)))
      return std::unexpected(osError("write", target, errno));
    run.written += n;
  }
  if (::close(out.release()) != 0) return std::unexpected(osError("close", target, errno));
  guard.keep = true;
  run.pending.push_back({parentReal, temp, base, target});
  run.pendingTargets.insert(target);
  return {};
}

// Puts the written files in place, in the archive's order (a later entry
// of the same name wins). A failure removes the files not yet placed.
core::Status commitExtraction(ExtractRun& run) {
  core::Status result;
  std::string openDir;
  core::UniqueFd dirfd;
  for (const auto& p : run.pending) {
    if (p.dir != openDir || !dirfd) {
      openDir = p.dir;
      auto fd = OpenResolved(p.dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "rename");
      dirfd = fd ? std::move(*fd) : core::UniqueFd();
      if (!fd && result) result = std::unexpected(fd.error());
    }
    if (!dirfd) continue;
    if (!result) {
      ::unlinkat(dirfd.get(), p.temp.c_str(), 0);
      continue;
    }
    if (::renameat(dirfd.get(), p.temp.c_str(), dirfd.get(), p.name.c_str()) != 0) {
      result = std::unexpected(osError("open", p.target, errno));
      ::unlinkat(dirfd.get(), p.temp.c_str(), 0);
    }
  }
  run.pending.clear();
  return result;
}

// Takes away what a stopped extraction made: its written files and the
// folders it created, deepest first. A folder that holds anything else by
// now (someone wrote there meanwhile) stays.
void rollBackExtraction(ExtractRun& run) {
  for (const auto& p : run.pending) {
    auto fd = OpenResolved(p.dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "unlinkat");
    if (fd) ::unlinkat(fd->get(), p.temp.c_str(), 0);
  }
  run.pending.clear();
  for (auto it = run.madeDirs.rbegin(); it != run.madeDirs.rend(); ++it) {
    auto fd = OpenResolved(std::string(DirOf(*it)), O_RDONLY | O_DIRECTORY | O_NONBLOCK, "unlinkat");
    if (fd) ::unlinkat(fd->get(), std::string(BaseOf(*it)).c_str(), AT_REMOVEDIR);
  }
  run.madeDirs.clear();
}

events::Event fileJob(std::string_view type, std::string id, const std::string& userID,
                                    const std::string& siteID, boost::json::object payload,
                                    std::string_view action) {
  auto e = events::NewAgentJob(std::string(type), "api-server", events::PriorityNormal);
  e.ID = std::move(id);
  e.UserID = userID;
  e.SiteID = siteID;
  e.Payload = std::move(payload);
  boost::json::object metadata;
  metadata["service"] = "file-manager";
  metadata["action"] = action;
  e.Metadata = std::move(metadata);
  return e;
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

int64_t MaxUploadBytes() {
  auto env = [](const char* name) { return std::string(core::TrimSpace(config::GetEnv(name).value_or(""))); };
  if (auto bytes = wholeNumber(env("quelmarin_MAX_UPLOAD_BYTES")); bytes && *bytes >= 0) return *bytes;
  auto mb = wholeNumber(env("quelmarin_MAX_UPLOAD_MB"));
  if (!mb || *mb < 0) return 0;
  constexpr int64_t kMiB = 1048576;
  if (*mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return *mb * kMiB;
}

// --- blocking work ---

core::Result<models::FileListResponse> ListDirectory(std::string_view docroot, std::string_view path,
                                                     int64_t limit, int64_t offset) {
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  auto fd = OpenResolved(sp->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "open");
  if (!fd) return std::unexpected(fd.error());
  auto names = readNames(fd->get(), sp->path);
  if (!names) return std::unexpected(names.error());

  struct Item {
    std::string name;
    std::string key;
    bool dir;
  };
  std::vector<Item> items;
  items.reserve(names->size());
  for (auto& [name, type] : *names) {
    bool dir = type == DT_DIR;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    std::string key = core::LowerUTF8(name);
    items.push_back({std::move(name), std::move(key), dir});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    if (a.dir != b.dir) return a.dir;
    return a.key < b.key;
  });

  auto total = static_cast<int64_t>(items.size());
  if (offset > total) offset = total;
  int64_t end = std::min(offset + limit, total);
  models::FileListResponse out;
  out.Path = sp->clean;
  out.Limit = limit;
  out.Offset = offset;
  std::string rel = relativeTo(sp->root, sp->path);
  for (int64_t k = offset; k < end; ++k) {
    const auto& item = items[static_cast<size_t>(k)];
    struct stat st {};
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
    if (S_ISLNK(st.st_mode)) {
      e.Type = "symlink";
      e.IsSymlink = true;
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
  auto owner = siteOwner(sp->root);
  if (!owner) return std::unexpected(owner.error());
  auto fd = OpenResolved(sp->path, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "mkdir");
  if (!fd) return std::unexpected(fd.error());
  std::string n(name);
  int rc;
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
  if (auto st = ensureInside(sp->root, dest); !st) return st;
  // "rename OLD NEW: reason", the form of a failed rename of two paths.
  auto linkError = [&](int err) {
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
  if (::fstatat(fd->get(), nn.c_str(), &dst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(dst.st_mode)) {
    if (::fstatat(fd->get(), oldName.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0) return linkError(errno);
    // Only another name of the same folder (a change of case on a file
    // system that ignores it) may be renamed onto it.
    if (nn == oldName || src.st_dev != dst.st_dev || src.st_ino != dst.st_ino) return linkError(EEXIST);
  }
  if (::renameat(fd->get(), oldName.c_str(), fd->get(), nn.c_str()) != 0) return linkError(errno);
  return {};
}

core::Status DeleteEntry(std::string_view docroot, std::string_view path) {
  auto sp = safePathNoFollowFinal(docroot, path);
  if (!sp) return std::unexpected(sp.error());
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
  auto fd = OpenResolved(sp->path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open");
  if (!fd) return std::unexpected(fd.error());
  OpenedFile f;
  if (::fstat(fd->get(), &f.st) != 0) return std::unexpected(osError("stat", sp->path, errno));
  if (!S_ISREG(f.st.st_mode)) return std::unexpected(invalidPath());
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  f.fd = std::move(*fd);
  f.name = std::string(BaseOf(sp->path));
  return f;
}

namespace {

core::Status extractEntries(ExtractRun& run, std::string_view docroot, std::string_view path) {
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return std::unexpected(sp.error());
  if (core::LowerUTF8(http::FileExtension(BaseOf(sp->path))) != ".zip") return core::Fail("only zip archives can be extracted");

  struct stat st {};
  if (::stat(sp->path.c_str(), &st) != 0) return std::unexpected(osError("stat", sp->path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalidPath());
  auto fd = OpenResolved(sp->path, O_RDONLY | O_NONBLOCK | O_NOCTTY, "open");
  if (!fd) return std::unexpected(fd.error());
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(osError("stat", sp->path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(invalidPath());
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  int zerr = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_fdopen(fd->get(), ZIP_RDONLY, &zerr));
  if (!za) {
    zip_error_t err;
    zip_error_init_with_code(&err, zerr);
    auto e = zipError(&err);
    zip_error_fini(&err);
    return std::unexpected(e);
  }
  fd->release();  // the archive owns the descriptor now

  const std::string dest(DirOf(sp->path));
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // What the archive declares is checked before anything is written, so an
  // archive that is plainly too large changes nothing.
  int64_t declared = 0;
  for (zip_int64_t k = 0; k < count; ++k) {
    zip_stat_t zs;
    zip_stat_init(&zs);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(k), 0, &zs) == 0 && (zs.valid & ZIP_STAT_SIZE))
      declared = zs.size > static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max() - declared)
                     ? std::numeric_limits<int64_t>::max()
                     : declared + static_cast<int64_t>(zs.size);
  }
  {
    auto destFd = OpenResolved(dest, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "open");
    if (!destFd) return std::unexpected(destFd.error());
    if (auto room = roomFor(run, destFd->get(), declared, dest); !room) return room;
  }
  auto owner = siteOwner(sp->root);
  if (!owner) return std::unexpected(owner.error());
  run.owner = *owner;

  for (zip_int64_t k = 0; k < count; ++k) {
    auto i = static_cast<zip_uint64_t>(k);
    const char* rawName = zip_get_name(za.get(), i, ZIP_FL_ENC_RAW);
    if (rawName == nullptr) return std::unexpected(zipError(zip_get_error(za.get())));
    std::string_view name = rawName;
    std::string cleaned = CleanPath(name);
    if (cleaned == "." || cleaned.starts_with("../") || cleaned.starts_with("/"))
      return std::unexpected(invalidPath());
    std::string target = CleanPath(JoinPath(dest, cleaned));
    if (!ensureInside(sp->root, target)) return std::unexpected(accessDenied());
    EntryMode mode = entryMode(za.get(), i, name);
    if (mode.link) return core::Fail("zip symlinks are not supported");

    std::string parent(DirOf(target));
    // A file of this archive not yet in place stands where a folder must
    // be made: the same answer as when it is there.
    for (std::string up = mode.dir ? target : parent; up.size() > dest.size(); up = std::string(DirOf(up)))
      if (run.pendingTargets.contains(up)) return std::unexpected(osError("mkdir", up, ENOTDIR));
    auto anc = existingAncestor(sp->root, parent);
    if (!anc) return std::unexpected(anc.error());
    struct stat lst {};
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return std::unexpected(accessDenied());

    if (mode.dir) {
      auto made = makeDirsAt(run, anc->second, anc->first, target);
      if (!made) return std::unexpected(made.error());
      continue;
    }
    auto parentDir = makeDirsAt(run, anc->second, anc->first, parent);
    if (!parentDir) return std::unexpected(parentDir.error());
    if (auto st2 = extractFile(run, za.get(), i, parentDir->first.get(), parentDir->second, target, mode.perm & 0777);
        !st2)
      return st2;
  }
  return {};
}

}  // namespace

std::optional<FsSpace> FileSystemSpace(int fd) {
  struct statvfs v {};
  if (::fstatvfs(fd, &v) != 0) return std::nullopt;
  auto unit = static_cast<int64_t>(v.f_frsize ? v.f_frsize : v.f_bsize);
  return FsSpace{static_cast<int64_t>(v.f_bavail) * unit, static_cast<int64_t>(v.f_blocks) * unit};
}

core::Status ExtractZipArchive(std::string_view docroot, std::string_view path, const ExtractLimits& limits) {
  ExtractRun run{limits, {}, 0, {}, {}, {}};
  auto st = extractEntries(run, docroot, path);
  if (!st && core::Is(st.error(), kExtractStopped)) {
    rollBackExtraction(run);
    return st;
  }
  // Any other failure keeps the entries written before it.
  auto placed = commitExtraction(run);
  if (!st) return st;
  return placed;
}

// --- the service ---

asio::awaitable<core::Result<models::SiteResponse>> FileManagerService::getAccessibleSite(std::string siteID,
                                                                                         std::string userID,
                                                                                         std::string role) {
  co_return co_await sites_.GetAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
}

asio::awaitable<core::Result<models::FileListResponse>> FileManagerService::List(std::string siteID,
                                                                                std::string userID,
                                                                                std::string role, std::string path,
                                                                                int64_t limit, int64_t offset) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  if (offset < 0) offset = 0;
  if (limit <= 0 || limit > 100) limit = 100;
  auto work = [&] { return ListDirectory(site->Docroot, path, limit, offset); };
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

asio::awaitable<core::Result<models::FileStorageStats>> FileManagerService::emptyStorageStats(std::string ownerID) {
  auto quota = co_await sites_.GetOwnerDiskQuotaBytes(std::move(ownerID));
  if (!quota) co_return core::FailWrap("load storage quota: ", quota.error());
  models::FileStorageStats s;
  s.TotalBytes = *quota;
  s.TotalGB = static_cast<double>(*quota) / kGiB;
  co_return s;
}

asio::awaitable<core::Result<models::FileStorageStats>> FileManagerService::StorageStats(std::string siteID,
                                                                                        std::string userID,
                                                                                        std::string role) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto resolve = [&] { return resolveSiteRoot(site->Docroot); };
  auto root = co_await blocking::Run(resolve);
  if (!root) {
    if (core::Is(root.error(), kErrNotExist)) co_return co_await emptyStorageStats(site->OwnerID);
    co_return core::FailWrap("resolve site docroot: ", root.error());
  }
  // The job owns its copy of the root: it may outlive this call.
  auto walk = [dir = *root](std::stop_token stop) { return WalkTree(dir, stop); };
  auto counts = co_await blocking::RunWithin(blocking::FilePool(), kStorageWalkLimit, walk);
  if (!counts)
    co_return core::Failf("count site storage: the walk of {} did not finish within {}", *root,
                          core::FormatDuration(kStorageWalkLimit));
  if (!*counts) co_return std::unexpected(counts->error());
  auto quota = co_await sites_.GetOwnerDiskQuotaBytes(site->OwnerID);
  if (!quota) co_return core::FailWrap("load storage quota: ", quota.error());
  int64_t total = *quota;
  if (total <= 0) {
    auto fsTotal = [&] { return filesystemTotalBytes(*root); };
    total = co_await blocking::Run(fsTotal);
  }
  models::FileStorageStats s;
  s.UsedBytes = (*counts)->usedBytes;
  s.TotalBytes = total;
  s.UsedGB = static_cast<double>((*counts)->usedBytes) / kGiB;
  s.TotalGB = static_cast<double>(total) / kGiB;
  s.FilesCount = (*counts)->files;
  s.DirectoriesCount = (*counts)->directories;
  co_return s;
}

asio::awaitable<core::Status> FileManagerService::Mkdir(std::string siteID, std::string userID, std::string role,
                                                        std::string path, std::string name) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return MakeDirectory(site->Docroot, path, name); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Status> FileManagerService::Rename(std::string siteID, std::string userID, std::string role,
                                                         std::string path, std::string newName) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return RenameEntry(site->Docroot, path, newName); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Status> FileManagerService::Delete(std::string siteID, std::string userID, std::string role,
                                                         std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return DeleteEntry(site->Docroot, path); };
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

asio::awaitable<core::Status> FileManagerService::ExtractZip(std::string siteID, std::string userID,
                                                             std::string role, std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  ExtractLimits limits;
  limits.maxBytes = extractMaxBytes_;
  auto work = [&] { return ExtractZipArchive(site->Docroot, path, limits); };
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

asio::awaitable<core::Result<OpenedFile>> FileManagerService::OpenForRead(std::string siteID, std::string userID,
                                                                         std::string role, std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return OpenFileForRead(site->Docroot, path); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Result<models::QueuedUpload>> FileManagerService::QueueUpload(
    std::string siteID, std::string userID, std::string role, std::string path, std::string fileName,
    ByteSource source) {
  auto site = co_await getAccessibleSite(std::move(siteID), userID, std::move(role));
  if (!site) co_return std::unexpected(site.error());
  if (auto st = validateBaseName(fileName); !st) co_return std::unexpected(st.error());
  auto check = [&]() -> core::Result<SafePath> {
    auto sp = safeExistingPath(site->Docroot, path);
    if (!sp) return sp;
    // The agent places the file under this name: an existing link there
    // must not lead it out of the site.
    if (auto st = ensureLinkInside(sp->root, sp->path, fileName); !st) return std::unexpected(st.error());
    return sp;
  };
  auto target = co_await blocking::Run(check);
  if (!target) co_return std::unexpected(target.error());
  const int64_t limit = MaxUploadBytes();

  std::string uploadID = core::NewUUID();
  std::string taskID = core::NewUUID();
  std::string tmpPath = JoinPath(spoolDir_, uploadID);

  // The spool folder and the exclusive file in it.
  struct Spool {
    core::UniqueFd dir;
    core::UniqueFd file;
    std::string name;
    bool keep = false;
    ~Spool() {
      file.reset();
      if (!keep && dir) ::unlinkat(dir.get(), name.c_str(), 0);
    }
  } spool;
  spool.name = uploadID;
  auto create = [&]() -> core::Status {
    std::string dir = spoolDir_;
    // Parents as needed, each new one 0700.
    for (size_t i = 1; i <= dir.size(); ++i) {
      if (i != dir.size() && dir[i] != '/') continue;
      std::string part = dir.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        return core::FailWrap("create upload spool directory: ", osError("mkdir", part, errno));
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return core::FailWrap("create upload spool directory: ", osError("open", dir, errno));
    spool.dir = core::UniqueFd(dfd);
    int ffd = ::openat(dfd, uploadID.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (ffd < 0) {
      int err = errno;
      spool.dir.reset();  // nothing of ours to remove
      return std::unexpected(osError("open", tmpPath, err));
    }
    spool.file = core::UniqueFd(ffd);
    return {};
  };
  if (auto st = co_await blocking::Run(create); !st) co_return std::unexpected(st.error());

  std::vector<char> buf(kCopyChunk);
  int64_t copied = 0;
  const int64_t maxRead = limit > 0 ? limit + 1 : std::numeric_limits<int64_t>::max();
  while (copied < maxRead) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), maxRead - copied));
    auto n = co_await source(std::span<char>(buf.data(), want));
    if (!n) co_return core::FailWrap("stream upload to temp file: ", n.error());
    if (*n == 0) break;
    size_t got = *n;
    auto write = [&]() -> core::Status {
      if (!writeAll(spool.file.get(), buf.data(), got)) return std::unexpected(osError("write", tmpPath, errno));
      return {};
    };
    if (auto st = co_await blocking::Run(write); !st)
      co_return core::FailWrap("stream upload to temp file: ", st.error());
    copied += static_cast<int64_t>(got);
  }
  if (limit > 0 && copied > limit) co_return core::Failf("upload exceeds max size of {} bytes", limit);

  auto finish = [&]() -> core::Status {
    if (::fsync(spool.file.get()) != 0)
      return core::FailWrap("sync upload temp file: ", osError("sync", tmpPath, errno));
    if (::close(spool.file.release()) != 0)
      return core::FailWrap("close upload temp file: ", osError("close", tmpPath, errno));
    return {};
  };
  if (auto st = co_await blocking::Run(finish); !st) co_return std::unexpected(st.error());

  boost::json::object payload;
  payload["task_id"] = taskID;
  payload["site_id"] = site->ID;
  payload["upload_id"] = uploadID;
  payload["tmp_path"] = tmpPath;
  payload["target_relative_path"] = target->clean;
  payload["original_filename"] = fileName;
  payload["size"] = copied;
  auto job = fileJob(kUploadEvent, taskID, userID, site->ID, std::move(payload), "upload");
  if (auto st = co_await events_.Add(job, events::Delivery::PushOnly); !st)
    co_return core::FailWrap("queue file upload task: ", st.error());
  spool.keep = true;  // the agent's from now on
  co_return models::QueuedUpload{taskID, uploadID, copied};
}

asio::awaitable<core::Result<models::QueuedArchive>> FileManagerService::QueueArchive(
    std::string siteID, std::string userID, std::string role, std::string path, std::vector<std::string> items,
    std::string format, std::string outputName) {
  auto site = co_await getAccessibleSite(std::move(siteID), userID, std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto resolve = [&] { return safeExistingPath(site->Docroot, path); };
  auto dir = co_await blocking::Run(resolve);
  if (!dir) co_return std::unexpected(dir.error());

  format = core::LowerUTF8(core::TrimSpace(format));
  if (format != "zip" && format != "tar") co_return core::Fail("archive format must be zip or tar");
  if (items.empty() || items.size() > 100) co_return core::Fail("select between 1 and 100 items");
  std::vector<std::string> cleaned;
  for (const auto& raw : items) {
    std::string item(core::TrimSpace(raw));
    if (auto st = validateBaseName(item); !st) co_return std::unexpected(st.error());
    if (std::find(cleaned.begin(), cleaned.end(), item) == cleaned.end()) cleaned.push_back(std::move(item));
  }
  std::string output(core::TrimSpace(outputName));
  if (output.empty()) output = "archive." + format;
  if (auto st = validateBaseName(output); !st) co_return std::unexpected(st.error());
  if (core::LowerUTF8(http::FileExtension(output)) != "." + format) output += "." + format;
  if (std::find(cleaned.begin(), cleaned.end(), output) != cleaned.end())
    co_return core::Fail("archive output cannot be one of the selected items");

  // The agent reads the items and writes the output in that folder: a link
  // among them must not lead it out of the site.
  auto links = [&]() -> core::Status {
    for (const auto& item : cleaned)
      if (auto st = ensureLinkInside(dir->root, dir->path, item); !st) return st;
    return ensureLinkInside(dir->root, dir->path, output);
  };
  if (auto st = co_await blocking::Run(links); !st) co_return std::unexpected(st.error());

  std::string taskID = core::NewUUID();
  boost::json::object payload;
  payload["task_id"] = taskID;
  payload["site_id"] = site->ID;
  payload["target_relative_path"] = dir->clean;
  boost::json::array list;
  for (const auto& item : cleaned) list.emplace_back(item);
  payload["items"] = std::move(list);
  payload["format"] = format;
  payload["output_name"] = output;
  auto job = fileJob(kArchiveEvent, taskID, userID, site->ID, std::move(payload), "archive");
  if (auto st = co_await events_.Add(job, events::Delivery::PushOnly); !st)
    co_return core::FailWrap("queue archive task: ", st.error());
  co_return models::QueuedArchive{taskID};
}

}  // namespace services
