#pragma once
// The file tree of a site: listing a folder, the storage walk, making
// folders, renames, deletions and opening a file for a download. Each
// routine confines the caller's path first (services/file_paths.h) and then
// works relative to opened folders. They block: callers run them on the
// pools of core/blocking.h, and they are free functions so that they can be
// tested on a temporary tree.

#include <sys/stat.h>

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/os.h"
#include "models/file_manager.h"

namespace services {

// A file opened for a download.
struct OpenedFile {
  std::string name;  // the last element of the resolved path
  core::UniqueFd fd;
  struct stat st {};
};

// One page of a folder; limit and offset are already the applied values.
core::Result<models::FileListResponse> ListDirectory(std::string_view docroot, std::string_view path,
                                                     int64_t limit, int64_t offset);
struct TreeCounts {
  int64_t usedBytes = 0;
  int64_t files = 0;
  int64_t directories = 0;
};
// Every entry below the resolved root, links not followed, the root not
// counted. A stop request ends the walk with an error.
core::Result<TreeCounts> WalkTree(const std::string& root, std::stop_token stop = {});
core::Status MakeDirectory(std::string_view docroot, std::string_view path, std::string_view name);
core::Status RenameEntry(std::string_view docroot, std::string_view path, std::string_view newName);
core::Status DeleteEntry(std::string_view docroot, std::string_view path);
core::Result<OpenedFile> OpenFileForRead(std::string_view docroot, std::string_view path);

}  // namespace services
