#pragma once
// Records of the file manager: one directory entry, a page of a listing,
// the storage figures of a site, the request bodies and the answers of the
// queued upload and archive jobs. None of them is stored in PostgreSQL.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/time.h"

namespace models {

struct FileEntry {
  std::string Name;
  std::string Path;  // "/" + the path relative to the resolved site root
  std::string Type;  // "directory", "file" or "symlink"
  std::optional<int64_t> Size;  // absent for directories
  core::Time ModifiedAt;
  std::string Permissions;  // "-rwxr-xr-x"
  std::string MimeType;     // omitted when empty
  bool IsSymlink = false;
  std::optional<std::string> Target;  // a link's stored text
};

struct FileListResponse {
  std::string Path;
  std::vector<FileEntry> Entries;
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::optional<int64_t> NextOffset;
  bool HasMore = false;
};

struct FileStorageStats {
  int64_t UsedBytes = 0;
  int64_t TotalBytes = 0;
  double UsedGB = 0;
  double TotalGB = 0;
  int64_t FilesCount = 0;
  int64_t DirectoriesCount = 0;
};

struct MkdirRequest {
  std::string Path;
  std::string Name;
};

struct RenameRequest {
  std::string Path;
  std::string NewName;
};

struct DeleteFileRequest {
  std::string Path;
};

struct ExtractRequest {
  std::string Path;
};

struct ArchiveRequest {
  std::string Path;
  std::vector<std::string> Items;
  std::string Format;
  std::string OutputName;
};

struct QueuedUpload {
  std::string TaskID;
  std::string UploadID;
  int64_t Size = 0;
};

struct QueuedArchive {
  std::string TaskID;
};

template <class W>
void WriteJson(W& w, const FileEntry& e);
boost::json::object ToJson(const FileEntry& e);
template <class W>
void WriteJson(W& w, const FileListResponse& r);
boost::json::object ToJson(const FileListResponse& r);
template <class W>
void WriteJson(W& w, const FileStorageStats& s);
boost::json::object ToJson(const FileStorageStats& s);
template <class W>
void WriteJson(W& w, const QueuedUpload& u);
boost::json::object ToJson(const QueuedUpload& u);
template <class W>
void WriteJson(W& w, const QueuedArchive& a);
boost::json::object ToJson(const QueuedArchive& a);

}  // namespace models
