#pragma once
// A site backup as recorded in site_backups: written once by the server
// ("pending"), then filled in by the node agent.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "core/time.h"
#include "core/error.h"
#include "db/record_reader.h"
#include "db/rows.h"

namespace models {

struct SiteBackup {
  std::string ID;
  std::string SiteID;
  std::string BackupType;
  std::string Status;
  std::optional<std::string> FilePath;
  std::optional<int64_t> FileSize;
  std::optional<std::string> Checksum;
  std::optional<std::string> ErrorMessage;
  core::Time CreatedAt;
  std::optional<core::Time> CompletedAt;
};

struct CreateSiteBackupRequest {
  std::string BackupType;  // empty: "full"
};

struct SiteBackupColumns {
  static constexpr std::string_view kList =
      "id::text, site_id::text, backup_type, status, file_path, file_size, checksum, error_message, "
      "created_at, completed_at";
  static constexpr int kCount = db::CountColumns(kList);
};

core::Result<SiteBackup> ReadSiteBackup(const db::Row& row, int first = 0);

// Keys in field order; null columns are left out.
template <class W>
void WriteJson(W& w, const SiteBackup& b);
boost::json::object ToJson(const SiteBackup& b);

}  // namespace models
