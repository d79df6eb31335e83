#pragma once
// The file manager: browse and change everything below a site's document
// root (list, storage figures, folders, renames, deletions, ZIP extraction,
// downloads) directly on the node's file system, and hand uploads and
// archives to the node agent as jobs. Every caller path goes through the
// confinement routines of services/file_paths.h first.
//
// The facade over the blocking work of services/file_tree.h,
// services/zip_extract.h and services/upload_spool.h: it looks the site up,
// then runs that work on the thread pools of core/blocking.h.

#include <cstdint>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "core/os.h"
#include "events/job_outbox.h"
#include "models/file_manager.h"
#include "services/file_paths.h"
#include "services/file_tree.h"
#include "services/site_service.h"
#include "services/upload_spool.h"
#include "services/zip_extract.h"

namespace services {

inline constexpr std::string_view kUploadEvent = "file.upload.requested";
inline constexpr std::string_view kArchiveEvent = "file.archive.requested";

// How long the storage figures may walk a site's tree (it holds one of the
// file pool's two threads).
inline constexpr core::Duration kStorageWalkLimit = std::chrono::seconds(10);

class FileManagerService {
 public:
  // `events` queues the uploads' and archives' jobs. `spoolDir` holds the
  // uploads until the agent takes them.
  // `extractMaxBytes` caps what one extraction writes (0: no fixed cap).
  FileManagerService(SiteService& sites, events::JobOutbox& events,
                     std::string spoolDir = std::string(kDefaultUploadSpoolDir), int64_t extractMaxBytes = 0)
      : sites_(sites), events_(events), spoolDir_(std::move(spoolDir)), extractMaxBytes_(extractMaxBytes) {}

  boost::asio::awaitable<core::Result<models::FileListResponse>> List(std::string siteID, std::string userID,
                                                                     std::string role, std::string path,
                                                                     int64_t limit, int64_t offset);
  boost::asio::awaitable<core::Result<models::FileStorageStats>> StorageStats(std::string siteID,
                                                                             std::string userID,
                                                                             std::string role);
  boost::asio::awaitable<core::Status> Mkdir(std::string siteID, std::string userID, std::string role,
                                             std::string path, std::string name);
  boost::asio::awaitable<core::Status> Rename(std::string siteID, std::string userID, std::string role,
                                              std::string path, std::string newName);
  boost::asio::awaitable<core::Status> Delete(std::string siteID, std::string userID, std::string role,
                                              std::string path);
  boost::asio::awaitable<core::Status> ExtractZip(std::string siteID, std::string userID, std::string role,
                                                  std::string path);
  boost::asio::awaitable<core::Result<OpenedFile>> OpenForRead(std::string siteID, std::string userID,
                                                               std::string role, std::string path);
  // Streams `source` into a fresh spool file, then queues the upload job.
  // The spool file is removed on every failure.
  boost::asio::awaitable<core::Result<models::QueuedUpload>> QueueUpload(std::string siteID, std::string userID,
                                                                        std::string role, std::string path,
                                                                        std::string fileName, ByteSource source);
  boost::asio::awaitable<core::Result<models::QueuedArchive>> QueueArchive(std::string siteID,
                                                                          std::string userID, std::string role,
                                                                          std::string path,
                                                                          std::vector<std::string> items,
                                                                          std::string format,
                                                                          std::string outputName);

  const std::string& SpoolDir() const { return spoolDir_; }

 private:
  boost::asio::awaitable<core::Result<models::SiteResponse>> getAccessibleSite(std::string siteID,
                                                                              std::string userID,
                                                                              std::string role);
  boost::asio::awaitable<core::Result<models::FileStorageStats>> emptyStorageStats(std::string ownerID);

  SiteService& sites_;
  events::JobOutbox& events_;
  std::string spoolDir_;
  int64_t extractMaxBytes_ = 0;
};

}  // namespace services
