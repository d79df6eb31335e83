/*
 * Turns one site_backups row into a SiteBackup and writes that record as JSON, leaving out the
 * keys of null columns.
 */
#include "models/backup.h"

#include "core/json_writer.h"

namespace models {

core::Result<SiteBackup> ReadSiteBackup(const db::Row& row, int first) {
  db::RecordReader r(row, SiteBackupColumns::kCount, first);
  SiteBackup b;
  // Reads go by position, so their order must match SiteBackupColumns::kList; a swapped pair of
  // text columns would still compile.
  b.ID = r.String();
  b.SiteID = r.String();
  b.BackupType = r.String();
  b.Status = r.String();
  b.FilePath = r.OptString();
  b.FileSize = r.OptInt();
  b.Checksum = r.OptString();
  b.ErrorMessage = r.OptString();
  b.CreatedAt = r.Time();
  b.CompletedAt = r.OptTime();
  // Checked once for all the reads above; b is returned only when this passes.
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return b;
}

template <class W>
void WriteJson(W& w, const SiteBackup& b) {
  w.BeginObject();
  w.Field("id", b.ID);
  w.Field("site_id", b.SiteID);
  w.Field("backup_type", b.BackupType);
  w.Field("status", b.Status);
  if (b.FilePath) w.Field("file_path", *b.FilePath);
  if (b.FileSize) w.Field("file_size", *b.FileSize);
  if (b.Checksum) w.Field("checksum", *b.Checksum);
  if (b.ErrorMessage) w.Field("error_message", *b.ErrorMessage);
  w.Field("created_at", b.CreatedAt);
  if (b.CompletedAt) w.Field("completed_at", *b.CompletedAt);
  w.EndObject();
}

QM_JSON_RECORD(SiteBackup)

}  // namespace models
