#include "services/file_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/os.h"
#include "core/text.h"
#include "services/path_clean.h"

namespace services {

namespace {

core::Error denied() {
  return core::Error{std::string(kErrFileAccessDenied), kErrFileAccessDenied, core::ErrorKind::Forbidden};
}

bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Every symbolic link in the path resolved, the last element included, one
// element at a time, so that a failure names the element where it happened:
// "lstat /site/a: no such file or directory" for a missing "a" of "a/b/c",
// and for a dangling link the missing place it points to. A file met
// before the last element fails with "not a directory"; more than 255 links
// with "EvalSymlinks: too many links". With rootLinksOnly a link that root
// does not own is refused (denied) instead of followed.
core::Result<std::string> evalSymlinks(const std::string& path, bool rootLinksOnly = false) {
  // A NUL byte would cut the path short in the system call: refuse it the
  // way the kernel refuses such a name.
  if (hasNul(path)) return std::unexpected(osError("lstat", path, EINVAL));
  std::string rest = path;
  bool absolute = !rest.empty() && rest.front() == '/';
  std::string dest = absolute ? "/" : "";
  const size_t vol = dest.size();
  int links = 0;
  size_t start = vol;
  while (start < rest.size()) {
    while (start < rest.size() && rest[start] == '/') ++start;
    size_t end = start;
    while (end < rest.size() && rest[end] != '/') ++end;
    if (end == start) break;
    std::string_view element(rest.data() + start, end - start);
    if (element == ".") {
      start = end;
      continue;
    }
    if (element == "..") {
      size_t r = dest.rfind('/');
      if (r == std::string::npos || r < vol || std::string_view(dest).substr(vol) == "..") {
        if (dest.size() > vol) dest += '/';
        dest += "..";
      } else {
        dest.resize(r < vol ? vol : r);
      }
      if (dest.empty() && absolute) dest = "/";
      start = end;
      continue;
    }
    if (dest.size() > vol && dest.back() != '/') dest += '/';
    dest += element;
    struct stat st {};
    if (::lstat(dest.c_str(), &st) != 0) return std::unexpected(osError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      if (!S_ISDIR(st.st_mode) && end < rest.size()) return core::Fail(core::ErrnoText(ENOTDIR));
      start = end;
      continue;
    }
    if (rootLinksOnly && st.st_uid != 0) return std::unexpected(denied());
    if (++links > 255) return core::Fail("EvalSymlinks: too many links");
    std::string link(PATH_MAX, '\0');
    ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
    if (n < 0) return std::unexpected(osError("readlink", dest, errno));
    link.resize(static_cast<size_t>(n));
    rest = link + rest.substr(end);
    if (!link.empty() && link.front() == '/') {
      dest = "/";
      start = 1;
    } else {
      size_t r = dest.rfind('/');
      dest.resize(r == std::string::npos || r < vol ? vol : r);
      if (dest.empty() && absolute) dest = "/";
      start = 0;
    }
  }
  return CleanPath(dest.empty() ? "." : dest);
}

// The views point into the caller's string, which must outlive them. Both "/" and "." give an
// empty list.
std::vector<std::string_view> elements(std::string_view cleaned) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view e = cleaned.substr(i, j - i);
    if (!e.empty() && e != ".") out.push_back(e);
    i = j + 1;
  }
  return out;
}

}  // namespace

core::Error osError(std::string_view op, std::string_view path, int err) {
  if (err == ENOENT) return core::Error{core::OsErrorText(op, path, err), kErrNotExist, core::ErrorKind::NotFound};
  return core::Error{core::OsErrorText(op, path, err), {}};
}

std::string cleanRequestPath(std::string_view path) {
  std::string p = "/";
  p.append(path);
  // Must precede the cleaning, which splits at "/" only: "a\..\..\b" becomes "/a/../../b" and then
  // "/b".
  std::replace(p.begin(), p.end(), '\\', '/');
  return CleanPath(p);
}

core::Status ensureInside(std::string_view root, std::string_view target) {
  std::string r = CleanPath(root);
  std::string t = CleanPath(target);
  if (r == t) return {};
  if ((r.front() == '/') != (t.front() == '/')) return core::Failf("Rel: can't make {} relative to {}", t, r);
  // Whole elements are compared, not characters: "/srv/site2" against root "/srv/site" matches one
  // element of two and is denied, although its text begins with the root.
  auto re = elements(r);
  auto te = elements(t);
  size_t n = 0;
  while (n < re.size() && n < te.size() && re[n] == te[n]) ++n;
  if (n < re.size()) {
    // Climbing out of a relative root through its own ".." cannot be expressed.
    if (std::find(re.begin() + static_cast<ptrdiff_t>(n), re.end(), "..") != re.end())
      return core::Failf("Rel: can't make {} relative to {}", t, r);
    return std::unexpected(denied());
  }
  // Matters for relative paths: root "." has no elements, so for "../x" n stays 0 and the first
  // element already climbs out.
  if (n < te.size() && te[n] == "..") return std::unexpected(denied());
  return {};
}

core::Status validateBaseName(std::string_view name) {
  auto invalid = [] { return core::Fail(std::string(kErrInvalidFilePath), kErrInvalidFilePath, core::ErrorKind::Invalid); };
  if (name.empty() || name == "." || name == "..") return invalid();
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return invalid();
  return {};
}

core::Result<std::string> resolveSiteRoot(std::string_view docroot) {
  std::string clean = CleanPath(docroot);
  if (hasNul(clean)) return std::unexpected(osError("lstat", clean, EINVAL));
  // A relative docroot would be taken from the server's working folder.
  if (clean.front() != '/') return std::unexpected(denied());
  struct stat st {};
  if (::lstat(clean.c_str(), &st) != 0) return std::unexpected(osError("lstat", clean, errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(denied());
  return evalSymlinks(clean, true);
}

core::Result<std::string> resolveRootOwnedLinks(std::string_view path) {
  std::string clean = CleanPath(path);
  if (clean.front() != '/') return std::unexpected(denied());
  return evalSymlinks(clean, true);
}

core::Result<SafePath> safeExistingPath(std::string_view docroot, std::string_view requested) {
  auto root = resolveSiteRoot(docroot);
  if (!root) return std::unexpected(root.error());
  std::string clean = cleanRequestPath(requested);
  // The leading "/" is dropped before joining; a request for "/" leaves an empty name and so the
  // root itself. With root "/srv/site" and "img" linking to "/srv/pics", "/img/a.png" resolves to
  // "/srv/pics/a.png" and fails the check below.
  auto resolved = evalSymlinks(JoinPath(*root, std::string_view(clean).substr(1)));
  if (!resolved) return std::unexpected(resolved.error());
  if (auto st = ensureInside(*root, *resolved); !st) return std::unexpected(st.error());
  return SafePath{std::move(*resolved), std::move(*root), std::move(clean)};
}

core::Result<SafePath> safePathNoFollowFinal(std::string_view docroot, std::string_view requested) {
  auto root = resolveSiteRoot(docroot);
  if (!root) return std::unexpected(root.error());
  std::string clean = cleanRequestPath(requested);
  // The root has no last element to split off. It is returned as a success, so a caller that must
  // not act on the root has to check for it.
  if (clean == "/") return SafePath{*root, *root, clean};
  // evalSymlinks below sees only the folder part, so the last element needs its own NUL check
  // before it reaches lstat.
  if (hasNul(clean)) return std::unexpected(osError("lstat", JoinPath(*root, clean.substr(1)), EINVAL));

  std::string_view rel = std::string_view(clean).substr(1);
  size_t slash = rel.rfind('/');
  // "a/b/c" splits into "a/b" and "c"; a plain "c" has an empty folder part, which JoinPath turns
  // into the root.
  std::string_view dirPart = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  std::string_view last = slash == std::string_view::npos ? rel : rel.substr(slash + 1);

  auto dir = evalSymlinks(JoinPath(*root, dirPart));
  if (!dir) return std::unexpected(dir.error());
  if (auto st = ensureInside(*root, *dir); !st) return std::unexpected(st.error());
  std::string target = JoinPath(*dir, last);
  if (auto st = ensureInside(*root, target); !st) return std::unexpected(st.error());

  struct stat lst {};
  if (::lstat(target.c_str(), &lst) != 0) return std::unexpected(osError("lstat", target, errno));
  if (S_ISLNK(lst.st_mode)) {
    auto dest = evalSymlinks(target);
    if (!dest) return std::unexpected(dest.error());
    if (auto st = ensureInside(*root, *dest); !st) return std::unexpected(st.error());
  }
  return SafePath{std::move(target), std::move(*root), std::move(clean)};
}

core::Status ensureLinkInside(std::string_view root, std::string_view dir, std::string_view name) {
  std::string p = JoinPath(dir, name);
  if (hasNul(p)) return std::unexpected(osError("lstat", p, EINVAL));
  struct stat lst {};
  if (::lstat(p.c_str(), &lst) != 0) {
    // Nothing there (also when the folder is a file, or the name longer
    // than the file system allows): no link to follow.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return {};
    return std::unexpected(osError("lstat", p, errno));
  }
  // dir is already resolved, so an entry that is not a link cannot lead elsewhere.
  if (!S_ISLNK(lst.st_mode)) return {};
  auto dest = evalSymlinks(p);
  if (!dest) return std::unexpected(dest.error());
  return ensureInside(root, *dest);
}

int64_t filesystemTotalBytes(const std::string& path) {
  struct statfs fs {};
  if (::statfs(path.c_str(), &fs) != 0) return 0;
  // Both factors are widened first so that the product is computed in 64 bits: 26214400 blocks of
  // 4096 bytes give 107374182400.
  return static_cast<int64_t>(fs.f_blocks) * static_cast<int64_t>(fs.f_bsize);
}

namespace {

long realOpenat2(const char* path, struct open_how* how) {
  return ::syscall(SYS_openat2, AT_FDCWD, path, how, sizeof *how);
}

// The element walk for kernels without openat2: every folder opened
// relative to the one before with O_NOFOLLOW, the last element with the
// caller's flags and O_NOFOLLOW. A link anywhere fails the open.
core::Result<core::UniqueFd> openByWalk(const std::string& path, int flags, std::string_view op) {
  if (path.empty() || path.front() != '/') return std::unexpected(denied());
  auto parts = elements(path);
  auto openAt = [](int dirfd, const char* name, int fl) {
    int fd;
    do fd = ::openat(dirfd, name, fl | O_CLOEXEC | O_NOFOLLOW);
    while (fd < 0 && errno == EINTR);
    return fd;
  };
  // A refusal to open an element: a link there (ELOOP, or ENOTDIR where a
  // folder was asked for) is a swap, the rest is the system's answer.
  auto failure = [&](int dirfd, const char* name) -> core::Error {
    int err = errno;
    struct stat st {};
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(st.st_mode)))
      return denied();
    return osError(op, path, err);
  };
  if (parts.empty()) {
    int fd = openAt(AT_FDCWD, "/", flags);
    if (fd < 0) return std::unexpected(osError(op, path, errno));
    return core::UniqueFd(fd);
  }
  core::UniqueFd dir(openAt(AT_FDCWD, "/", O_RDONLY | O_DIRECTORY | O_NONBLOCK));
  if (!dir) return std::unexpected(osError(op, path, errno));
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string name(parts[i]);
    // A resolved path never holds "..": one here did not come from a check.
    if (name == "..") return std::unexpected(denied());
    bool last = i + 1 == parts.size();
    int fd = openAt(dir.get(), name.c_str(), last ? flags : O_RDONLY | O_DIRECTORY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(failure(dir.get(), name.c_str()));
    dir = core::UniqueFd(fd);
  }
  return dir;
}

}  // namespace

Openat2Call gOpenat2 = realOpenat2;

core::Result<core::UniqueFd> OpenResolved(const std::string& path, int flags, std::string_view op) {
  if (hasNul(path)) return std::unexpected(osError(op, path, EINVAL));
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = gOpenat2(path.c_str(), &how);
  while (fd < 0 && errno == EINTR);
  // Kernels before 5.6, or a filter that hides openat2.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) return openByWalk(path, flags, op);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(denied());
    return std::unexpected(osError(op, path, errno));
  }
  return core::UniqueFd(static_cast<int>(fd));
}

std::string_view DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view BaseOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // No trailing slash is added here, so joining an empty name returns dir unchanged.
  if (name.empty()) return out;
  if (out.empty()) return std::string(name);
  if (out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace services
