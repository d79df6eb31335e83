#include "agent/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/os.h"
#include "core/text.h"

namespace agent {

namespace {

std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::unexpected<core::Error> fail(std::string_view op, const std::string& path, int err) {
  return core::Failf("{} {}: {}", op, path, core::ErrnoText(err));
}

}  // namespace

core::Status WriteFileAtomic(const std::string& path, std::string_view content, mode_t mode,
                             std::optional<FileOwner> owner) {
  const std::string dir = dirOf(path);
  core::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return fail("open", dir, errno);
  const std::string base = path.substr(path.rfind('/') + 1);
  std::string tmp;
  core::UniqueFd fd;
  for (int attempt = 0; attempt < 16 && fd.get() < 0; ++attempt) {
    tmp = "." + base + ".qm-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd.reset(::openat(dfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0 && errno != EEXIST) return fail("create", dir + "/" + tmp, errno);
  }
  if (fd.get() < 0) return fail("create", dir + "/" + tmp, EEXIST);
  auto cleanup = [&] { ::unlinkat(dfd.get(), tmp.c_str(), 0); };
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      cleanup();
      return fail("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  if ((owner && ::fchown(fd.get(), owner->Uid, owner->Gid) != 0) || ::fchmod(fd.get(), mode) != 0 ||
      ::fsync(fd.get()) != 0) {
    const int e = errno;
    cleanup();
    return fail("finish", path, e);
  }
  fd.reset();
  if (::renameat(dfd.get(), tmp.c_str(), dfd.get(), base.c_str()) != 0) {
    const int e = errno;
    cleanup();
    return fail("rename", path, e);
  }
  if (::fsync(dfd.get()) != 0) return fail("fsync", dir, errno);
  return {};
}

core::Result<std::optional<std::string>> ReadFileIfExists(const std::string& path, size_t maxBytes) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail("open", path, errno);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return core::Failf("{}: not a regular file", path);
  if (static_cast<size_t>(st.st_size) > maxBytes) return core::Failf("{}: larger than {} bytes", path, maxBytes);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", path, errno);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > maxBytes) return core::Failf("{}: larger than {} bytes", path, maxBytes);
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace agent
