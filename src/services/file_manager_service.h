#pragma once
// The file manager: browse and change everything below a site's document
// root (list, storage figures, folders, renames, deletions, ZIP extraction,
// downloads) directly on the node's file system, and hand uploads and
// archives to the node agent as jobs. Every caller path goes through the
// confinement routines of services/file_paths.h first.
//
// The blocking work runs on the thread pools of core/blocking.h; the free
// functions below are that work, apart from the site lookup, so that they
// can be tested on a temporary tree.

#include <sys/stat.h>

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <span>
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
#include "services/site_service.h"

namespace services {

inline constexpr std::string_view kDefaultUploadSpoolDir = "/var/lib/quelmarin/tmp/uploads";
inline constexpr std::string_view kUploadEvent = "file.upload.requested";
inline constexpr std::string_view kArchiveEvent = "file.archive.requested";

// A file opened for a download.
struct OpenedFile {
  std::string name;  // the last element of the resolved path
  core::UniqueFd fd;
  struct stat st {};
};

// Space of a file system: what unprivileged users may still use, and its size.
struct FsSpace {
  int64_t available = 0;
  int64_t total = 0;
};
// fstatvfs of the descriptor's file system; nullopt (errno set) on failure.
std::optional<FsSpace> FileSystemSpace(int fd);

// Bounds of one ZIP extraction. It stops when it would write more than
// maxBytes (0: no fixed cap) or leave less than 5 % of the file system
// available; a stop removes what the extraction made.
struct ExtractLimits {
  int64_t maxBytes = 0;
  std::function<std::optional<FsSpace>(int fd)> space = FileSystemSpace;
};

// How long the storage figures may walk a site's tree (it holds one of the
// file pool's two threads).
inline constexpr core::Duration kStorageWalkLimit = std::chrono::seconds(10);

// Pulls the next bytes of an upload into `out`; 0 at its end.
using ByteSource = std::function<boost::asio::awaitable<core::Result<size_t>>(std::span<char> out)>;

// The upload limit in bytes, 0 for none, read from the environment now:
// quelmarin_MAX_UPLOAD_BYTES when it is a whole number of 0 or more, else
// quelmarin_MAX_UPLOAD_MB mebibytes (empty or not a whole number: 0).
int64_t MaxUploadBytes();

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

// --- the blocking work, by docroot ---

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
core::Status ExtractZipArchive(std::string_view docroot, std::string_view path, const ExtractLimits& limits = {});
core::Result<OpenedFile> OpenFileForRead(std::string_view docroot, std::string_view path);

}  // namespace services
