/*
 * Writes the file manager's answers as JSON, field by field in a fixed order. A listing hands its
 * entries to the writer as one list, and an absent optional leaves its key out instead of giving
 * null.
 */
#include "models/file_manager.h"

#include <boost/json/array.hpp>

#include "core/json_writer.h"

namespace models {

template <class W>
void WriteJson(W& w, const FileEntry& e) {
  w.BeginObject();
  w.Field("name", e.Name);
  w.Field("path", e.Path);
  w.Field("type", e.Type);
  // Tests presence, not the number: a Size that holds 0 is still written as 0.
  if (e.Size) w.Field("size", *e.Size);
  w.Field("modified_at", e.ModifiedAt);
  w.Field("permissions", e.Permissions);
  if (!e.MimeType.empty()) w.Field("mime_type", e.MimeType);
  w.Field("is_symlink", e.IsSymlink);
  if (e.Target) w.Field("target", *e.Target);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const FileListResponse& r) {
  w.BeginObject();
  w.Field("path", r.Path);
  w.Field("entries", r.Entries);
  w.Field("limit", r.Limit);
  w.Field("offset", r.Offset);
  // next_offset can be missing, but has_more is written either way, so a client can page by that
  // flag alone.
  if (r.NextOffset) w.Field("next_offset", *r.NextOffset);
  w.Field("has_more", r.HasMore);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const FileStorageStats& s) {
  w.BeginObject();
  w.Field("used_bytes", s.UsedBytes);
  w.Field("total_bytes", s.TotalBytes);
  w.Field("used_gb", s.UsedGB);
  w.Field("total_gb", s.TotalGB);
  w.Field("files_count", s.FilesCount);
  w.Field("directories_count", s.DirectoriesCount);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const QueuedUpload& u) {
  w.BeginObject();
  w.Field("task_id", u.TaskID);
  w.Field("upload_id", u.UploadID);
  w.Field("size", u.Size);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const QueuedArchive& a) {
  w.BeginObject();
  w.Field("task_id", a.TaskID);
  w.EndObject();
}

// Placed after the templates, whose bodies only this file can see.
QM_JSON_RECORD(FileEntry)
QM_JSON_RECORD(FileListResponse)
QM_JSON_RECORD(FileStorageStats)
QM_JSON_RECORD(QueuedUpload)
QM_JSON_RECORD(QueuedArchive)

}  // namespace models
