/*
 * Turns a site_backups row into a SiteBackup and that record into JSON, keeping a null column
 * distinct from an empty value both ways.
 */
#include "models/backup.h"

#include "models/json_helpers.h"

namespace models {

core::Result<SiteBackup> ReadSiteBackup(const db::Row& row, int first) {
  db::RecordReader r(row, SiteBackupColumns::kCount, first);
  SiteBackup b;
  // Reads must follow the order of SiteBackupColumns::kList, since each takes the next column.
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
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return b;
}

boost::json::object ToJson(const SiteBackup& b) {
  boost::json::object o;
  o["id"] = b.ID;
  o["site_id"] = b.SiteID;
  o["backup_type"] = b.BackupType;
  o["status"] = b.Status;
  // Tests presence, not content: a file_size of 0 is still written.
  if (b.FilePath) o["file_path"] = *b.FilePath;
  if (b.FileSize) o["file_size"] = *b.FileSize;
  if (b.Checksum) o["checksum"] = *b.Checksum;
  if (b.ErrorMessage) o["error_message"] = *b.ErrorMessage;
  o["created_at"] = TimeJson(b.CreatedAt);
  if (b.CompletedAt) o["completed_at"] = TimeJson(*b.CompletedAt);
  return o;
}

}  // namespace models
