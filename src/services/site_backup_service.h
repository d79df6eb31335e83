#pragma once
// Site backups: the server records each request as a "pending" row and
// queues "site.backup.requested" for the node agent, which writes the
// archive below the backup root and fills in the row. A completed archive is
// served from the local file system, only from below the backup root.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "core/os.h"
#include "db/pool.h"
#include "events/job_outbox.h"
#include "models/backup.h"
#include "services/path_clean.h"
#include "services/site_service.h"

namespace services {

inline constexpr std::string_view kErrBackupNotFound = "backup not found";
inline constexpr std::string_view kDefaultBackupRoot = "/var/lib/quelmarin/backups";
inline constexpr std::string_view kBackupEvent = "site.backup.requested";

// An archive opened for a download.
struct BackupFile {
  std::string name;  // the last element of the recorded path
  core::UniqueFd fd;
  struct stat st {};
};

class SiteBackupService {
 public:
  SiteBackupService(db::Pool& db, events::JobOutbox& events, SiteService& sites,
                    std::string backupRoot = std::string(kDefaultBackupRoot))
      : db_(db), events_(events), sites_(sites), backupRoot_(std::move(backupRoot)) {}

  boost::asio::awaitable<core::Result<models::SiteBackup>> Create(std::string siteID, std::string userID,
                                                                  std::string role, std::string backupType);
  boost::asio::awaitable<core::Result<std::vector<models::SiteBackup>>> List(std::string siteID,
                                                                             std::string userID,
                                                                             std::string role, int64_t limit,
                                                                             int64_t offset);
  // No row of this site with this id: kErrBackupNotFound.
  boost::asio::awaitable<core::Result<models::SiteBackup>> Get(std::string siteID, std::string backupID,
                                                               std::string userID, std::string role);
  boost::asio::awaitable<core::Result<BackupFile>> Open(std::string siteID, std::string backupID,
                                                        std::string userID, std::string role);

  const std::string& BackupRoot() const { return backupRoot_; }

 private:
  boost::asio::awaitable<core::Status> getAccessibleSite(std::string siteID, std::string userID,
                                                         std::string role);

  db::Pool& db_;
  events::JobOutbox& events_;
  SiteService& sites_;
  std::string backupRoot_;
};

// Opens the archive at the recorded path for reading, after checking that it
// lies below the root both lexically and with every symbolic link resolved.
// The file is opened without following a final link and must be a regular
// file. Blocking: run it on a file-work pool.
core::Result<BackupFile> OpenBackupFile(const std::string& root, const std::string& recordedPath);

}  // namespace services
