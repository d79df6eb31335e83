#include "services/zip_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/mime.h"
#include "services/file_manager_common.h"
#include "services/file_paths.h"
#include "services/path_clean.h"

namespace services {

namespace {

using filemanager::accessDenied;
using filemanager::giveTo;
using filemanager::invalidPath;
using filemanager::kCopyChunk;
using filemanager::Owner;
using filemanager::siteOwner;
using filemanager::writeAll;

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

}  // namespace services
