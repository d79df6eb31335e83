#pragma once
// The upload spool: an upload is streamed from the connection into a file
// of its own in the spool folder, created exclusively, where it waits for
// the node agent to place it. The spool file is removed on every failure.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/os.h"

namespace services {

inline constexpr std::string_view kDefaultUploadSpoolDir = "/var/lib/quelmarin/tmp/uploads";

// Pulls the next bytes of an upload into `out`; 0 at its end.
using ByteSource = std::function<boost::asio::awaitable<core::Result<size_t>>(std::span<char> out)>;

// The upload limit in bytes, 0 for none, read from the environment now:
// quelmarin_MAX_UPLOAD_BYTES when it is a whole number of 0 or more, else
// quelmarin_MAX_UPLOAD_MB mebibytes (empty or not a whole number: 0).
int64_t MaxUploadBytes();

// One upload's file in the spool folder. Unless kept (the agent's from
// then on), the file goes when this does.
struct SpoolFile {
  core::UniqueFd dir;
  core::UniqueFd file;
  std::string name;  // the file's name in the spool folder
  bool keep = false;
  SpoolFile() = default;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile();
};

// Makes the spool folder (parents as needed, each new one 0700) and the
// file `spool.name` in it, exclusively; `tmpPath` is that file's path, for
// errors. Blocks.
core::Status CreateSpoolFile(SpoolFile& spool, const std::string& spoolDir, const std::string& tmpPath);

// Streams `source` into the spool file up to its end, each write on the
// blocking pool; gives the bytes copied. More than `limit` bytes (0: no
// limit) is an error.
boost::asio::awaitable<core::Result<int64_t>> CopyIntoSpool(SpoolFile& spool, ByteSource& source, int64_t limit,
                                                            const std::string& tmpPath);

// Syncs and closes the spool file. Blocks.
core::Status FinishSpoolFile(SpoolFile& spool, const std::string& tmpPath);

}  // namespace services
