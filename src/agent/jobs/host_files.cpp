/*
 * Reads, lists, removes and sets aside files by path, and tests whether a certificate and key can
 * be used together. Absence is mostly an ordinary result here, shown as nullopt, an empty list or
 * an empty string, while other system errors carry the action, the path and the reason. The
 * certificate test builds on the file reader and separates "not usable", with a text, from "could
 * not be read", which is an error.
 */
#include "agent/jobs/host_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/openssl.h"

namespace agent::jobs {

namespace {

// The error number is passed in, since a cleanup call before this one may overwrite errno.
std::unexpected<core::Error> hostFail(std::string_view what, const std::string& path, int err) {
  return core::Fail(fmt::format("{} {}: {}", what, path, std::strerror(err)));
}

// "/etc/nginx/a.conf" gives "/etc/nginx"; "/a" and a bare "a" both give "/".
std::string dirOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos || s == 0 ? std::string("/") : path.substr(0, s);
}

}  // namespace

core::Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  // A link as the last element fails to open and is reported as an error, not as a missing file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return hostFail("open", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return hostFail("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
    // Tested after each append, so exactly 1 MiB still passes and memory use exceeds the limit by
    // one buffer at most.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return core::Fail(fmt::format("{} is larger than 1 MiB", path));
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

core::Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return hostFail("remove", path, errno);
  return {};
}

core::Result<std::vector<std::string>> ListFolder(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return hostFail("list", dir, errno);
  }
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

core::Result<std::string> MoveAside(const std::string& path, const std::string& asideDir, const std::string& name) {
  struct stat st {};
  // lstat looks at the entry itself, so a link whose target is gone still counts as present and is
  // moved.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return hostFail("stat", path, errno);
  }
  // The aside folder and its parents are the agent's own (below the
  // panel's state folder), made on first use.
  std::error_code ec;
  std::filesystem::create_directories(asideDir, ec);
  if (ec) return core::Fail(fmt::format("mkdir {}: {}", asideDir, ec.message()));
  // Set on every call, because create_directories leaves the mode to the umask and does not touch
  // a folder that exists.
  if (::chmod(asideDir.c_str(), 0700) != 0) return hostFail("chmod", asideDir, errno);
  std::string target = asideDir + "/" + name;
  // rename replaces a file already at the target, so the name must be one not in use there.
  if (::rename(path.c_str(), target.c_str()) == 0) return target;
  if (errno != EXDEV) return hostFail("move aside", path, errno);
  // With the name "old-1", "/etc/nginx/a.conf" becomes "/etc/nginx/.old-1"; staying in the same
  // folder avoids a second EXDEV.
  target = dirOf(path) + "/." + name;
  if (::rename(path.c_str(), target.c_str()) != 0) return hostFail("move aside", path, errno);
  return target;
}

core::Result<bool> CertificatePairUsable(const std::string& certPath, const std::string& keyPath,
                                         const std::string& domain, std::string& why) {
  auto cert = ReadSmallFile(certPath);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadSmallFile(keyPath);
  if (!key) return std::unexpected(key.error());
  // Just a missing file ends here; an empty one goes on and fails to parse.
  if (!*cert || !*key) {
    why = "the certificate files do not exist yet";
    return false;
  }
  using core::openssl::NoPassphrase;
  // The BIO reads straight from the string's memory, so cert and key must outlive it. The 1 MiB
  // limit keeps the size within int.
  core::openssl::BioPtr cb(BIO_new_mem_buf((*cert)->data(), int((*cert)->size())));
  core::openssl::BioPtr kb(BIO_new_mem_buf((*key)->data(), int((*key)->size())));
  // Reads the first certificate in the file; a chain after it is not looked at.
  core::openssl::X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, NoPassphrase, nullptr));
  core::openssl::PkeyPtr k(PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr));
  if (!x || !k) {
    why = "the certificate or key file does not parse";
    return false;
  }
  if (X509_check_private_key(x.get(), k.get()) != 1) {
    why = "the key does not match the certificate";
    return false;
  }
  // Anything but 1 counts as not covered: 0 is a mismatch and negative values are errors.
  if (X509_check_host(x.get(), domain.data(), domain.size(), 0, nullptr) != 1) {
    why = "the certificate does not cover " + domain;
    return false;
  }
  return true;
}

}  // namespace agent::jobs
