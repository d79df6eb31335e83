/*
 * Creates and checks a chain of folders one element at a time, holding an open descriptor of the
 * current folder instead of resolving whole paths again. The relative path is split first, and a
 * malformed one is refused before the disk is touched. Each round makes or finds one element,
 * opens it, checks or changes it through that descriptor, and then uses it as the parent of the
 * next. A failure stops the walk, and folders made by then stay.
 */
#include "agent/jobs/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace agent::jobs {

namespace {

// Closes the descriptor on every return path; copying is barred because two owners would close the
// same number twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::unexpected<core::Error> osFail(std::string_view what, const std::string& path, int err) {
  return core::Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// O_NOFOLLOW guards just the last element of a path, which is why the walk opens one name per
// call.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// "a/b" gives {a, b}, while "/a", "a//b", "a/" and "../a" each give an empty list, the same as an
// empty path.
std::vector<std::string> PathElements(std::string_view rel) {
  std::vector<std::string> out;
  while (!rel.empty()) {
    size_t s = rel.find('/');
    std::string_view e = rel.substr(0, s);
    if (e.empty() || e == "." || e == "..") return {};
    out.emplace_back(e);
    if (s == std::string_view::npos) break;
    rel.remove_prefix(s + 1);
    if (rel.empty()) return {};  // a trailing slash
  }
  return out;
}

core::Status EnsureFolders(const std::string& base, std::string_view rel,
                           const std::function<FolderStep(size_t, std::string_view)>& step) {
  auto elems = PathElements(rel);
  if (elems.empty()) return core::Fail(fmt::format("folder path \"{}\" is not a plain relative path", rel));
  auto cur = std::make_unique<Fd>(::open(base.c_str(), kOpenDir));
  if (cur->fd < 0) return osFail("open", base, errno);
  std::string path = base;
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& name = elems[i];
    path += "/" + name;
    FolderStep s = step(i, name);
    bool made = false;
    // Mode 0700 keeps others out until the rule is applied below. EEXIST says nothing about the
    // kind of entry; the open that follows settles that.
    if (::mkdirat(cur->fd, name.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      return osFail("mkdir", path, errno);
    }
    auto next = std::make_unique<Fd>(::openat(cur->fd, name.c_str(), kOpenDir));
    if (next->fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return core::Fail(fmt::format("{} is not a folder (a link or a file)", path));
      return osFail("open", path, errno);
    }
    struct stat st {};
    if (::fstat(next->fd, &st) != 0) return osFail("stat", path, errno);
    // A folder made just now gets its rule whatever IfExists says, so kKeep and kRootOnly matter
    // just for one that was there before.
    bool apply = made || s.IfExists == Existing::kFix;
    if (!made && s.IfExists == Existing::kRootOnly) {
      if (st.st_uid != 0) return core::Fail(fmt::format("{} must belong to root", path));
      // Write access for anyone but root would let them swap what lies below.
      if ((st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0))
        return core::Fail(fmt::format("{} must be writable by root only", path));
    }
    if (apply) {
      // Owner first, then mode: fchown clears set-id bits, and the mode is
      // what the rule says, whatever umask made of the mkdir.
      if ((st.st_uid != s.Rule.Uid || st.st_gid != s.Rule.Gid) && ::fchown(next->fd, s.Rule.Uid, s.Rule.Gid) != 0)
        return osFail("chown", path, errno);
      if (::fchmod(next->fd, s.Rule.Mode) != 0) return osFail("chmod", path, errno);
    }
    // Replacing cur closes the parent's descriptor, so at most two are open at once.
    cur = std::move(next);
  }
  return {};
}

core::Status EnsureFolders(const std::string& base, std::string_view rel, const std::vector<FolderStep>& steps) {
  auto elems = PathElements(rel);
  // A malformed path counts as 0 elements; with 0 steps it passes here and is refused by the other
  // overload.
  if (elems.size() != steps.size())
    return core::Fail(fmt::format("folder path \"{}\" has {} elements, {} rules", rel, elems.size(), steps.size()));
  auto pick = [&steps](size_t i, std::string_view) { return steps[i]; };
  return EnsureFolders(base, rel, pick);
}

}  // namespace agent::jobs
