#pragma once
// Reads the connection settings from a "KEY=value" file, once, at start.

#include <string>

#include "config/config.h"
#include "core/error.h"

namespace config {

// Lines may be at most this long, counting a line feed that ends them.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

struct FileLoader {
  std::string Path;

  // Fails only when the file cannot be opened or read ("open <path>: ...",
  // "read <path>: ..."), or holds an over-long line; bad values are skipped
  // silently (a bad integer keeps the earlier value, a bad duration is zero).
  core::Result<Config> Load() const;
};

}  // namespace config
