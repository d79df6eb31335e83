/*
 * Works on files inside a site's folders with the rights of the site's owner, and looks after the
 * spool folder that uploads come from. OpenSpoolFile yields a checked descriptor, which
 * PlaceFileAsOwner can copy into the site. Operations that change a site check the names, open the
 * home root with where(), then hand a body to asOwner, which runs it in a forked child. The body
 * answers with a step number and an errno, which the parent turns into an error text. Steps 1 and
 * 2 belong to openFolder and negative ones to asOwner; the others are each operation's own.
 */
#include "agent/jobs/owner_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "agent/jobs/folders.h"
#include "agent/jobs/vetted_site.h"
#include "core/uuid.h"

namespace agent::jobs {

namespace {

// ELOOP and EXDEV are what openat2 gives for the resolve flags used below: a link met on the way,
// and a path that leaves its starting folder.
std::string errText(int err) {
  switch (err) {
    case ELOOP: return "a symbolic link is on the way";
    case EXDEV: return "the path leads out of the site";
    case ENOENT: return "it does not exist";
    case ENOTDIR: return "a part of it is not a folder";
    case EACCES:
    case EPERM: return "the site's owner may not do this";
    default: return std::strerror(err);
  }
}

// Opens `path` below `dirfd`, with the kernel checking every element during the walk, so a folder
// swapped for a link in the meantime is caught as well. A path like a/../../b fails with EXDEV.
// The braces zero the mode, which the kernel demands when nothing is created.
int openat2Beneath(int dirfd, const char* path, int flags) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// What a child reports: the step that failed (0: none) and its errno.
struct Outcome {
  int step = 0;
  // PublishAsOwner also uses it on success, for the index of the name it took.
  int err = 0;
};

// Runs `body` in a forked child of the agent that has become the owner:
// no supplementary groups, the owner's gid and uid, no new privileges.
// The child runs only system calls on values made before the fork (the
// agent has other threads, whose locks the child must never need), reports
// its Outcome through a pipe and exits. The parent waits at most `timeout`,
// then kills it.
template <class F>
core::Result<Outcome> asOwner(const AccountIds& owner, core::Duration timeout, F&& body) {
  // Becoming uid 0 would leave the child with the agent's full rights, and the switch would
  // protect nothing.
  if (owner.Uid == 0 || owner.Gid == 0) return core::Fail("the site's owner is root", kErrRefusedRowValue);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return core::Failf("pipe: {}", std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // Saved first, because the closes may overwrite errno.
    int err = errno;
    ::close(p[0]);
    ::close(p[1]);
    return core::Failf("fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    ::close(p[0]);
    // The agent's own handlers (a stop request) are not the child's.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    Outcome o;
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid. The ids are read back before the body runs. The umask then set leaves a file
    // created with 0644 exactly that mode.
    if (::setgroups(0, nullptr) != 0 || ::setgid(owner.Gid) != 0 || ::setuid(owner.Uid) != 0 ||
        ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::getuid() != owner.Uid || ::geteuid() != owner.Uid) {
      o = {-1, errno};
    } else {
      ::umask(022);
      o = body();
    }
    // An Outcome is far smaller than PIPE_BUF, so it reaches the pipe in one piece. _exit skips
    // the exit handlers and stdio buffers copied from the agent, which would otherwise run or be
    // flushed a second time.
    ssize_t w = ::write(p[1], &o, sizeof o);
    ::_exit(w == static_cast<ssize_t>(sizeof o) ? 0 : 1);
  }
  ::close(p[1]);
  // The parent has closed its writing end by now. A child that dies without answering therefore
  // ends the pipe: poll wakes, read returns 0 and `got` stays false.
  Outcome o{-2, 0};
  bool got = false, timedOut = false;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Computed anew in each round from a fixed deadline, so signals that interrupt poll cannot
    // stretch the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd pf{p[0], POLLIN, 0};
    // Waits in slices of at most one second, which also keeps the cast to int in range. A timeout
    // of 2500 ms is waited as about 1000, 1000 and 500.
    int n = ::poll(&pf, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) continue;
    ssize_t r = ::read(p[0], &o, sizeof o);
    got = r == static_cast<ssize_t>(sizeof o);
    break;
  }
  ::close(p[0]);
  // Has to come before waitpid, which would otherwise wait for the stuck child without limit.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  // Collects the child so that no zombie stays behind. Its exit status is not looked at; `got`
  // already tells whether an answer came.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return core::Fail("the owner's helper timed out");
  if (!got) return core::Fail("the owner's helper ended without an answer");
  if (o.step == -1) return core::Failf("could not become the site's owner: {}", std::strerror(o.err));
  return o;
}

// Descriptors and names the children work with, made before the fork.
struct Where {
  // The child inherits the open descriptor, so it needs no path to the home root.
  core::UniqueFd home;
  std::string docroot;  // below home
  std::string rel;      // below the docroot, "." for itself
};

// Runs in the agent before the fork, since it allocates strings. An empty Rel becomes ".", because
// openat2 does not accept an empty path.
core::Result<Where> where(const SiteFolder& d) {
  Where w;
  int fd = ::open(d.HomeRoot.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Failf("open {}: {}", d.HomeRoot, std::strerror(errno));
  w.home = core::UniqueFd(fd);
  w.docroot = d.DocrootRel;
  w.rel = d.Rel.empty() ? "." : d.Rel;
  if (PathElements(w.docroot).empty()) return core::Fail("the docroot is not below the home root", kErrRefusedRowValue);
  return w;
}

// Opens the folder as the child: the docroot beneath the home root, then
// the folder beneath the docroot, neither through a link. Step 1 or 2 on
// failure.
Outcome openFolder(const Where& w, int& out) {
  // Two opens instead of one joined path: the second is bound to the docroot. A `rel` of ../other
  // would still lie within the home root, yet fails here with EXDEV.
  int doc = openat2Beneath(w.home.get(), w.docroot.c_str(), O_PATH | O_DIRECTORY);
  if (doc < 0) return {1, errno};
  out = openat2Beneath(doc, w.rel.c_str(), O_RDONLY | O_DIRECTORY);
  int err = errno;
  ::close(doc);
  if (out < 0) return {2, err};
  return {};
}

std::string folderText(const SiteFolder& d, const Outcome& o) {
  if (o.step == 1) return fmt::format("the docroot /home/{}: {}", d.DocrootRel, errText(o.err));
  return fmt::format("the folder \"/{}\" of the site: {}", d.Rel, errText(o.err));
}

// Accepts an id only when it is already in canonical form, so that one upload has one possible
// file name.
bool isUploadID(std::string_view id) {
  auto c = core::CanonicalUUID(std::string(id));
  return c && *c == id;
}

}  // namespace

// Returns a descriptor instead of a path, so that a later change of the name in the spool cannot
// swap the file. `tmpPath` is merely compared with the expected text; what gets opened is the
// upload id inside `spoolDir`. `spoolHostDir` serves that comparison and the messages.
core::Result<core::UniqueFd> OpenSpoolFile(const std::string& spoolDir, std::string_view spoolHostDir,
                                           std::string_view uploadID, std::string_view tmpPath, int64_t size) {
  auto refuse = [](std::string text) { return core::Fail(std::move(text), kErrSpoolRefused); };
  if (uploadID.find('/') != std::string_view::npos || !isUploadID(uploadID))
    return refuse(fmt::format("upload_id \"{}\" is not an upload id", uploadID));
  std::string expected = fmt::format("{}/{}", spoolHostDir, uploadID);
  if (tmpPath != expected)
    return refuse(fmt::format("tmp_path \"{}\" is not the spool file {} of the upload", tmpPath, expected));
  if (size < 0) return refuse(fmt::format("size {} is not a size", size));
  int dfd = ::open(spoolDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return refuse(fmt::format("the spool folder {}: {}", spoolHostDir, std::strerror(errno)));
  core::UniqueFd dir(dfd);
  std::string name(uploadID);
  // O_NONBLOCK: a FIFO planted under the name must not hang the agent.
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return refuse(fmt::format("the spool file {} is a symbolic link", expected));
    // A repeat of a job whose file was placed before its hand-off ended.
    if (err == ENOENT) return refuse(fmt::format("the spool file {} is missing (taken already?)", expected));
    return refuse(fmt::format("the spool file {}: {}", expected, std::strerror(err)));
  }
  core::UniqueFd file(fd);
  struct stat st {};
  // The checks look at the open descriptor, not at the name, so they hold for the very file that
  // is handed back.
  if (::fstat(file.get(), &st) != 0) return core::Failf("fstat {}: {}", expected, std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return refuse(fmt::format("the spool file {} is a folder", expected));
  if (!S_ISREG(st.st_mode)) return refuse(fmt::format("the spool file {} is not a regular file", expected));
  // A second hard link would mean that the same file is also reachable, and perhaps writable,
  // under another name.
  if (st.st_nlink != 1)
    return refuse(fmt::format("the spool file {} has {} links (one expected)", expected, st.st_nlink));
  // Catches a file that is cut short or still growing.
  if (st.st_size != size)
    return refuse(fmt::format("the spool file {} holds {} bytes, the upload announced {}", expected, st.st_size, size));
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

core::Status RemoveSpoolFile(const std::string& spoolDir, std::string_view uploadID) {
  // Does not ask for an upload id, just for a single path element, which is enough to stay inside
  // the spool folder.
  if (uploadID.empty() || uploadID.find('/') != std::string_view::npos || uploadID == "." || uploadID == "..")
    return core::Fail("not a spool file name");
  std::string path = spoolDir + "/" + std::string(uploadID);
  // A missing file counts as removed, so the call can be repeated. unlink takes away a link
  // itself, not its target.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::Failf("remove {}: {}", path, std::strerror(errno));
  return {};
}

// Deletes entries older than `maxAge`, leaves folders alone and returns how many went. A spool
// folder that does not exist yet is an empty one.
core::Result<int> SweepSpool(const std::string& spoolDir, core::Duration maxAge) {
  int dfd = ::open(spoolDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return 0;
    return core::Failf("open {}: {}", spoolDir, std::strerror(errno));
  }
  DIR* d = ::fdopendir(dfd);
  // The stream takes over `dfd` on success and closedir closes it; after a failure it still has to
  // be closed here.
  if (!d) {
    ::close(dfd);
    return core::Failf("read {}: {}", spoolDir, std::strerror(errno));
  }
  // With a `maxAge` of one hour and a clock at 10000 the cutoff is 6400: a file of 6400 stays, one
  // of 6399 goes.
  const time_t cutoff = ::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(maxAge).count();
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    // A file still being written moves its mtime.
    if (st.st_mtime >= cutoff) continue;
    // A file that cannot be removed is left out of the count, and the sweep goes on.
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

// Turns the row's path into the form SiteFolder::Rel has, without outer slashes: "/" gives an
// empty string, meaning the docroot, and "/a/b//" gives "a/b". A zero byte is refused because the
// system calls would end the path there.
core::Result<std::string> TargetFolder(std::string_view p) {
  if (!p.starts_with('/'))
    return core::Fail(fmt::format("target_relative_path \"{}\" does not begin with \"/\"", p), kErrRefusedRowValue);
  std::string_view rel = p.substr(1);
  while (rel.ends_with('/')) rel.remove_suffix(1);
  if (rel.empty()) return std::string();
  if (PathElements(rel).empty() || rel.find('\0') != std::string_view::npos)
    return core::Fail(fmt::format("target_relative_path \"{}\" is not a clean path in the site", p),
                      kErrRefusedRowValue);
  return std::string(rel);
}

core::Status CheckBaseName(std::string_view what, std::string_view name) {
  // 255 bytes is the longest file name on Linux; the limit counts bytes, not characters.
  bool bad = name.empty() || name == "." || name == ".." || name.size() > 255;
  // Read as unsigned char, so that UTF-8 bytes from 0x80 up are not negative and taken for control
  // characters.
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) bad = true;
  if (bad) return core::Fail(fmt::format("{} \"{}\" is not a plain file name", what, name), kErrRefusedRowValue);
  return {};
}

// Copies `src` to a temporary file in the target folder and renames it, so a reader sees the old
// file or the complete new one. The owner needs no rights in the spool, because the child inherits
// the open descriptor.
core::Status PlaceFileAsOwner(const SiteFolder& dir, const std::string& name, const std::string& tmpName, int src,
                              core::Duration timeout) {
  if (auto st = CheckBaseName("file name", name); !st) return st;
  if (auto st = CheckBaseName("temporary name", tmpName); !st) return st;
  struct stat sst {};
  if (::fstat(src, &sst) != 0) return core::Failf("fstat: {}", std::strerror(errno));
  const off_t total = sst.st_size;
  auto w = where(dir);
  if (!w) return std::unexpected(w.error());
  // Allocated before the fork: in the child, malloc could wait for a lock that another thread of
  // the agent held.
  std::vector<char> buf(1 << 16);
  auto body = [&]() -> Outcome {
    int fd = -1;
    if (Outcome o = openFolder(*w, fd); o.step) return o;
    // A target that is a folder stays; a link there is replaced by rename,
    // which never follows the last element.
    struct stat tst {};
    if (::fstatat(fd, name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(tst.st_mode)) return {3, EISDIR};
    // O_EXCL insists on a new file, so a link or file already there under the temporary name is
    // not written through.
    int t = ::openat(fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (t < 0 && errno == EEXIST) {
      // Left by an earlier try of the same upload, cut short.
      ::unlinkat(fd, tmpName.c_str(), 0);
      t = ::openat(fd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    if (t < 0) return {4, errno};
    auto fail = [&](int step, int err) -> Outcome {
      ::close(t);
      ::unlinkat(fd, tmpName.c_str(), 0);
      return {step, err};
    };
    off_t off = 0;
    bool plain = false;
    while (off < total) {
      ssize_t n = -1;
      if (!plain) {
        // Reads at `off` and moves it forward, leaving the position of `src` alone. The plain copy
        // can therefore take over at the same `off`, even after part of the file was copied.
        n = ::copy_file_range(src, &off, t, nullptr, static_cast<size_t>(total - off), 0);
        // The kernel cannot copy directly between these two files, for example across file
        // systems; the rest goes through the buffer.
        if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          plain = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(5, errno);
        if (n == 0) return fail(5, EIO);  // shorter than when it was checked
        continue;
      }
      // A file of 150000 bytes takes reads of 65536, 65536 and 18928.
      n = ::pread(src, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(total - off)), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(5, n < 0 ? errno : EIO);
      // write may take fewer bytes than offered, so the rest is offered again.
      for (ssize_t done = 0; done < n;) {
        ssize_t m = ::write(t, buf.data() + done, static_cast<size_t>(n - done));
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return fail(5, errno);
        done += m;
      }
      off += n;
    }
    // The content must be on disk before the rename; after a crash the final name could otherwise
    // stand for an incomplete file.
    if (::fsync(t) != 0) return fail(6, errno);
    // Does not go through fail(), which would close the descriptor a second time.
    if (::close(t) != 0) {
      int err = errno;
      ::unlinkat(fd, tmpName.c_str(), 0);
      return {6, err};
    }
    if (::renameat(fd, tmpName.c_str(), fd, name.c_str()) != 0) {
      int err = errno;
      ::unlinkat(fd, tmpName.c_str(), 0);
      return {7, err};
    }
    ::fsync(fd);
    ::close(fd);
    return {};
  };
  auto o = asOwner(dir.Owner, timeout, body);
  if (!o) return std::unexpected(o.error());
  // Steps 1 to 3 come from what the job asked for and carry kErrRefusedRowValue; the later ones
  // are failures of the work itself and carry no such code.
  switch (o->step) {
    case 0: return {};
    case 1:
    case 2: return core::Fail(folderText(dir, *o), kErrRefusedRowValue);
    case 3: return core::Fail(fmt::format("\"{}\" is a folder in the target folder", name), kErrRefusedRowValue);
    case 4: return core::Failf("create the temporary file: {}", errText(o->err));
    case 5: return core::Failf("write \"{}\": {}", name, errText(o->err));
    case 6: return core::Failf("sync \"{}\": {}", name, errText(o->err));
    default: return core::Failf("put \"{}\" in place: {}", name, errText(o->err));
  }
}

core::Status RemoveAsOwner(const SiteFolder& dir, const std::string& name) {
  if (auto st = CheckBaseName("file name", name); !st) return st;
  auto w = where(dir);
  if (!w) return std::unexpected(w.error());
  auto body = [&]() -> Outcome {
    int fd = -1;
    if (Outcome o = openFolder(*w, fd); o.step) return o;
    struct stat st {};
    // A missing entry and a folder both pass as success: the first leaves nothing to do, the
    // second is left in place.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
        ::unlinkat(fd, name.c_str(), 0) != 0)
      return {3, errno};
    ::close(fd);
    return {};
  };
  auto o = asOwner(dir.Owner, std::chrono::seconds(30), body);
  if (!o) return std::unexpected(o.error());
  if (o->step == 0) return {};
  if (o->step <= 2) return core::Fail(folderText(dir, *o), kErrRefusedRowValue);
  return core::Failf("remove \"{}\": {}", name, errText(o->err));
}

// Gives a finished temporary file the first free name of `names`, in their order, and returns that
// name. `names` must not be empty, since the last message quotes its first and last entry. The
// temporary file is removed when it is not a regular file or no name could be given.
core::Result<std::string> PublishAsOwner(const SiteFolder& dir, const std::string& tmpName,
                                         const std::vector<std::string>& names) {
  if (auto st = CheckBaseName("temporary name", tmpName); !st) return std::unexpected(st.error());
  for (const auto& n : names)
    if (auto st = CheckBaseName("archive name", n); !st) return std::unexpected(st.error());
  auto w = where(dir);
  if (!w) return std::unexpected(w.error());
  // Filled in by the parent from the Outcome. The child works on a copy of the memory, so a value
  // it stored here would be lost.
  int used = -1;
  auto body = [&]() -> Outcome {
    int fd = -1;
    if (Outcome o = openFolder(*w, fd); o.step) return o;
    struct stat st {};
    if (::fstatat(fd, tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {3, errno};
    if (!S_ISREG(st.st_mode)) {
      ::unlinkat(fd, tmpName.c_str(), 0);
      // EINVAL is set by hand, for the parent to tell this case from a failed lookup.
      return {3, EINVAL};
    }
    for (size_t i = 0; i < names.size(); ++i) {
      // RENAME_NOREPLACE: an entry of the name, even one made a moment ago,
      // is never replaced.
      if (::syscall(SYS_renameat2, fd, tmpName.c_str(), fd, names[i].c_str(), RENAME_NOREPLACE) == 0) {
        ::fsync(fd);
        ::close(fd);
        // With "a.zip" taken and "a (1).zip" free this is {0, 1}, and the parent returns names[1].
        return {0, static_cast<int>(i)};
      }
      // EEXIST leads on to the next name. Another error would most likely meet the other names
      // too, so the search ends.
      if (errno != EEXIST) {
        int err = errno;
        ::unlinkat(fd, tmpName.c_str(), 0);
        return {4, err};
      }
    }
    ::unlinkat(fd, tmpName.c_str(), 0);
    return {5, EEXIST};
  };
  auto o = asOwner(dir.Owner, std::chrono::seconds(30), body);
  if (!o) return std::unexpected(o.error());
  switch (o->step) {
    case 0: used = o->err; return names[static_cast<size_t>(used)];
    case 1:
    case 2: return core::Fail(folderText(dir, *o), kErrRefusedRowValue);
    case 3: return core::Failf("the archive was not written: {}", o->err == EINVAL ? "not a regular file" : errText(o->err));
    case 4: return core::Failf("name the archive: {}", errText(o->err));
    default: return core::Failf("every name from \"{}\" to \"{}\" is taken", names.front(), names.back());
  }
}

// Returns those of `items` that exist in the folder, in the order given, and drops the others
// without an error. This lookup runs in the agent itself, without a fork.
core::Result<std::vector<std::string>> ExistingItems(const SiteFolder& dir, const std::vector<std::string>& items) {
  for (const auto& n : items)
    if (auto st = CheckBaseName("item", n); !st) return std::unexpected(st.error());
  auto w = where(dir);
  if (!w) return std::unexpected(w.error());
  // Only looked up (O_PATH, fstatat without following): nothing is read
  // or written here; the archiver itself runs as the owner.
  std::vector<std::string> out;
  int home = w->home.get();
  int doc = openat2Beneath(home, w->docroot.c_str(), O_PATH | O_DIRECTORY);
  if (doc < 0) return core::Fail(folderText(dir, {1, errno}), kErrRefusedRowValue);
  int fd = openat2Beneath(doc, w->rel.c_str(), O_PATH | O_DIRECTORY);
  int err = errno;
  ::close(doc);
  if (fd < 0) return core::Fail(folderText(dir, {2, err}), kErrRefusedRowValue);
  for (const auto& n : items) {
    struct stat st {};
    // A link counts by itself, even when its target is gone.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) out.push_back(n);
  }
  ::close(fd);
  return out;
}

// Builds the candidates for PublishAsOwner. "site.ZIP" with ".zip" and a count of 3 gives
// "site.ZIP", "site (1).ZIP" and "site (2).ZIP": the spelling of the extension is kept. "site"
// gives "site.zip" first. `ext` must be in lower case, as just the name's tail is lowered for the
// comparison. The plain name is returned even for a count of 0.
std::vector<std::string> NumberedNames(std::string_view name, std::string_view ext, int count) {
  std::vector<std::string> out;
  std::string_view stem = name;
  // The name must be longer than the extension, so that a stem remains: ".zip" alone is taken as a
  // stem and becomes ".zip.zip".
  if (stem.size() >= ext.size() && stem.size() > ext.size()) {
    std::string tail(stem.substr(stem.size() - ext.size()));
    for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ext) stem.remove_suffix(ext.size());
  }
  std::string realExt(name.substr(stem.size()));
  if (realExt.empty()) realExt = ext;
  out.emplace_back(std::string(stem) + realExt);
  for (int i = 1; i < count; ++i) out.push_back(fmt::format("{} ({}){}", stem, i, realExt));
  return out;
}

}  // namespace agent::jobs
