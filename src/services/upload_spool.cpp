/*
 * Moves an upload from a byte source into a synced file, in three calls that must run in order:
 * CreateSpoolFile, CopyIntoSpool, FinishSpoolFile. They share one SpoolFile, whose name the caller
 * sets before the first call. None of them removes the file on failure; its destructor does.
 * Nothing here sets keep, so the caller must do so after success or lose the file.
 */
#include "services/upload_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <vector>

#include "config/env.h"
#include "core/blocking.h"
#include "core/text.h"
#include "services/file_manager_common.h"
#include "services/file_paths.h"

namespace services {

namespace asio = boost::asio;

namespace {

using filemanager::kCopyChunk;
using filemanager::writeAll;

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
  // A value of 0 is accepted here and means no limit, without a look at the mebibyte setting; a
  // negative or malformed one falls through to it.
  if (auto bytes = wholeNumber(env("quelmarin_MAX_UPLOAD_BYTES")); bytes && *bytes >= 0) return *bytes;
  auto mb = wholeNumber(env("quelmarin_MAX_UPLOAD_MB"));
  if (!mb || *mb < 0) return 0;
  constexpr int64_t kMiB = 1048576;
  // Above 8796093022207 MiB the product would overflow, so the limit is capped instead.
  if (*mb > std::numeric_limits<int64_t>::max() / kMiB) return std::numeric_limits<int64_t>::max();
  return *mb * kMiB;
}

SpoolFile::~SpoolFile() {
  file.reset();
  // An empty dir means that no file was created; the removal goes through the open folder, so it
  // does not depend on the path.
  if (!keep && dir) ::unlinkat(dir.get(), name.c_str(), 0);
}

core::Status CreateSpoolFile(SpoolFile& spool, const std::string& spoolDir, const std::string& tmpPath) {
  std::string dir = spoolDir;
  // Parents as needed, each new one 0700.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // Cuts at each later slash and at the end: "/a/b" makes "/a", then "/a/b".
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return core::FailWrap("create upload spool directory: ", osError("mkdir", part, errno));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return core::FailWrap("create upload spool directory: ", osError("open", dir, errno));
  spool.dir = core::UniqueFd(dfd);
  int ffd = ::openat(dfd, spool.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (ffd < 0) {
    // Saved first, as closing the folder may change errno. With dir still set, the destructor
    // would unlink a file that was already there under this name.
    int err = errno;
    spool.dir.reset();  // nothing of ours to remove
    return std::unexpected(osError("open", tmpPath, err));
  }
  spool.file = core::UniqueFd(ffd);
  return {};
}

asio::awaitable<core::Result<int64_t>> CopyIntoSpool(SpoolFile& spool, ByteSource& source, int64_t limit,
                                                     const std::string& tmpPath) {
  std::vector<char> buf(kCopyChunk);
  int64_t copied = 0;
  // One byte past the limit is enough to tell too long from exactly full: with a limit of 10, up
  // to 11 bytes are read, and 11 is an error.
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
    // Awaited before the next read, which overwrites the buffer this job writes from.
    if (auto st = co_await blocking::Run(write); !st)
      co_return core::FailWrap("stream upload to temp file: ", st.error());
    copied += static_cast<int64_t>(got);
  }
  if (limit > 0 && copied > limit) co_return core::Failf("upload exceeds max size of {} bytes", limit);
  co_return copied;
}

core::Status FinishSpoolFile(SpoolFile& spool, const std::string& tmpPath) {
  if (::fsync(spool.file.get()) != 0)
    return core::FailWrap("sync upload temp file: ", osError("sync", tmpPath, errno));
  // The descriptor is released first, so that the destructor does not close the same number again,
  // even when this close fails.
  if (::close(spool.file.release()) != 0)
    return core::FailWrap("close upload temp file: ", osError("close", tmpPath, errno));
  return {};
}

}  // namespace services
