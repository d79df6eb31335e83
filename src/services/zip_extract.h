#pragma once
// Extracting a ZIP archive of a site in place, beside the archive, within
// a byte cap and a disk-space floor; a stop at a limit takes away what the
// extraction made. It blocks: callers run it on the file pool.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace services {

// Space of a file system: what unprivileged users may still use, and its size.
struct FsSpace {
  int64_t available = 0;
  int64_t total = 0;
};
// fstatvfs of the descriptor's file system; nullopt (errno set) on failure.
std::optional<FsSpace> FileSystemSpace(int fd);

// Bounds of one ZIP extraction. It stops when it would write more than
// maxBytes (0: no fixed cap) or leave less than 5 % of the file system
// available; a stop removes what the extraction made.
struct ExtractLimits {
  int64_t maxBytes = 0;
  std::function<std::optional<FsSpace>(int fd)> space = FileSystemSpace;
};

core::Status ExtractZipArchive(std::string_view docroot, std::string_view path, const ExtractLimits& limits = {});

}  // namespace services
