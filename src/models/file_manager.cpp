/*
 * Writes the file manager's records as JSON objects with keys in a fixed order. A listing calls
 * the FileEntry overload for each of its entries; the other records are flat. Optional fields are
 * left out when unset, so a client tests for the key.
 */
#include "models/file_manager.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"

namespace models {

boost::json::object ToJson(const FileEntry& e) {
  boost::json::object o;
  o["name"] = e.Name;
  o["path"] = e.Path;
  o["type"] = e.Type;
  // An empty file still gets "size": 0; an unset size drops the key.
  if (e.Size) o["size"] = *e.Size;
  o["modified_at"] = TimeJson(e.ModifiedAt);
  o["permissions"] = e.Permissions;
  if (!e.MimeType.empty()) o["mime_type"] = e.MimeType;
  o["is_symlink"] = e.IsSymlink;
  if (e.Target) o["target"] = *e.Target;
  return o;
}

boost::json::object ToJson(const FileListResponse& r) {
  boost::json::object o;
  o["path"] = r.Path;
  boost::json::array entries;
  entries.reserve(r.Entries.size());
  for (const auto& e : r.Entries) entries.emplace_back(ToJson(e));
  o["entries"] = std::move(entries);
  o["limit"] = r.Limit;
  o["offset"] = r.Offset;
  // The page figures are copied as given; nothing here derives next_offset from offset, limit or
  // has_more.
  if (r.NextOffset) o["next_offset"] = *r.NextOffset;
  o["has_more"] = r.HasMore;
  return o;
}

boost::json::object ToJson(const FileStorageStats& s) {
  boost::json::object o;
  o["used_bytes"] = s.UsedBytes;
  o["total_bytes"] = s.TotalBytes;
  o["used_gb"] = s.UsedGB;
  o["total_gb"] = s.TotalGB;
  o["files_count"] = s.FilesCount;
  o["directories_count"] = s.DirectoriesCount;
  return o;
}

boost::json::object ToJson(const QueuedUpload& u) {
  boost::json::object o;
  o["task_id"] = u.TaskID;
  o["upload_id"] = u.UploadID;
  o["size"] = u.Size;
  return o;
}

boost::json::object ToJson(const QueuedArchive& a) {
  boost::json::object o;
  o["task_id"] = a.TaskID;
  return o;
}

}  // namespace models
