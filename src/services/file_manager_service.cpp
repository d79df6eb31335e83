/*
 * Checks the caller's access to a site, then either works on its tree in a blocking job or queues
 * work for the agent. Each operation starts with getAccessibleSite and goes no further when that
 * fails; the docroot it yields is the base for the path given by the caller. Lambdas carry the
 * file system calls to a thread pool while the coroutine waits. Uploads and archives end in an
 * outbox job instead, built only after names and links have been checked, and the caller gets back
 * the task ID that the job carries too.
 */
#include "services/file_manager_service.h"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "core/blocking.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "http/mime.h"

namespace services {

namespace asio = boost::asio;

namespace {

// 2^30 bytes, so the GB figures are binary: 1610612736 bytes come out as 1.5.
constexpr double kGiB = 1073741824.0;

// Replaces the event's own ID with the caller's, so that the job, its payload's task_id and the
// answer to the client all name the same task.
events::Event fileJob(std::string_view type, std::string id, const std::string& userID,
                                    const std::string& siteID, boost::json::object payload,
                                    std::string_view action) {
  auto e = events::NewAgentJob(std::string(type), "api-server", events::PriorityNormal);
  e.ID = std::move(id);
  e.UserID = userID;
  e.SiteID = siteID;
  e.Payload = std::move(payload);
  boost::json::object metadata;
  metadata["service"] = "file-manager";
  metadata["action"] = action;
  e.Metadata = std::move(metadata);
  return e;
}

// The folder an upload goes to, confined to the site; the agent places the
// file under `fileName` there, so an existing link of that name must not
// lead it out of the site. Blocks.
core::Result<SafePath> uploadTarget(std::string_view docroot, std::string_view path, std::string_view fileName) {
  // The order matters: the folder has to be resolved first, because the link check works on its
  // root and resolved path, not on the text the caller sent.
  auto sp = safeExistingPath(docroot, path);
  if (!sp) return sp;
  if (auto st = ensureLinkInside(sp->root, sp->path, fileName); !st) return std::unexpected(st.error());
  return sp;
}

}  // namespace

// --- the service ---

asio::awaitable<core::Result<models::SiteResponse>> FileManagerService::getAccessibleSite(std::string siteID,
                                                                                         std::string userID,
                                                                                         std::string role) {
  co_return co_await sites_.GetAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
}

asio::awaitable<core::Result<models::FileListResponse>> FileManagerService::List(std::string siteID,
                                                                                std::string userID,
                                                                                std::string role, std::string path,
                                                                                int64_t limit, int64_t offset) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  if (offset < 0) offset = 0;
  // A limit out of range becomes the full page of 100 rather than an error: 0, -1 and 250 all give
  // 100, while 20 stays 20.
  if (limit <= 0 || limit > 100) limit = 100;
  // Capturing by reference is fine here, since path, site and the numbers live in this coroutine's
  // frame, which stays suspended until the job's result is back.
  auto work = [&] { return ListDirectory(site->Docroot, path, limit, offset); };
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

// The answer for a site whose root folder does not exist: only the totals are filled in, from the
// owner's quota. There is no folder whose file system could be measured, so the quota is used as
// it is, even when it is 0.
asio::awaitable<core::Result<models::FileStorageStats>> FileManagerService::emptyStorageStats(std::string ownerID) {
  auto quota = co_await sites_.GetOwnerDiskQuotaBytes(std::move(ownerID));
  if (!quota) co_return core::FailWrap("load storage quota: ", quota.error());
  models::FileStorageStats s;
  s.TotalBytes = *quota;
  s.TotalGB = static_cast<double>(*quota) / kGiB;
  co_return s;
}

asio::awaitable<core::Result<models::FileStorageStats>> FileManagerService::StorageStats(std::string siteID,
                                                                                        std::string userID,
                                                                                        std::string role) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  // Resolved in a step of its own so that a root that does not exist can be told from a failing
  // walk: the first still gets an answer with the quota, the second is an error.
  auto resolve = [&] { return resolveSiteRoot(site->Docroot); };
  auto root = co_await blocking::Run(resolve);
  if (!root) {
    if (core::Is(root.error(), kErrNotExist)) co_return co_await emptyStorageStats(site->OwnerID);
    co_return core::FailWrap("resolve site docroot: ", root.error());
  }
  // The job owns its copy of the root: it may outlive this call.
  auto walk = [dir = *root](std::stop_token stop) { return WalkTree(dir, stop); };
  // The result has two layers. The outer one is empty when the time limit passed; the inner one
  // holds the counts or the walk's own error. Both must be tested before the counts are read.
  auto counts = co_await blocking::RunWithin(blocking::FilePool(), kStorageWalkLimit, walk);
  if (!counts)
    co_return core::Failf("count site storage: the walk of {} did not finish within {}", *root,
                          core::FormatDuration(kStorageWalkLimit));
  if (!*counts) co_return std::unexpected(counts->error());
  auto quota = co_await sites_.GetOwnerDiskQuotaBytes(site->OwnerID);
  if (!quota) co_return core::FailWrap("load storage quota: ", quota.error());
  int64_t total = *quota;
  // A quota of 0 or less sets no total, so the size of the file system that holds the root is
  // shown instead. That lookup blocks too, hence the second trip to a pool.
  if (total <= 0) {
    auto fsTotal = [&] { return filesystemTotalBytes(*root); };
    total = co_await blocking::Run(fsTotal);
  }
  models::FileStorageStats s;
  s.UsedBytes = (*counts)->usedBytes;
  s.TotalBytes = total;
  s.UsedGB = static_cast<double>((*counts)->usedBytes) / kGiB;
  s.TotalGB = static_cast<double>(total) / kGiB;
  s.FilesCount = (*counts)->files;
  s.DirectoriesCount = (*counts)->directories;
  co_return s;
}

asio::awaitable<core::Status> FileManagerService::Mkdir(std::string siteID, std::string userID, std::string role,
                                                        std::string path, std::string name) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return MakeDirectory(site->Docroot, path, name); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Status> FileManagerService::Rename(std::string siteID, std::string userID, std::string role,
                                                         std::string path, std::string newName) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return RenameEntry(site->Docroot, path, newName); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Status> FileManagerService::Delete(std::string siteID, std::string userID, std::string role,
                                                         std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return DeleteEntry(site->Docroot, path); };
  // Runs on the file pool, like listing, extraction and the storage walk, whereas creating a
  // folder, renaming and opening a file use the default pool. Work here competes for the file
  // pool's few threads.
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

asio::awaitable<core::Status> FileManagerService::ExtractZip(std::string siteID, std::string userID,
                                                             std::string role, std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  ExtractLimits limits;
  // Only the byte cap is set from the service's configuration; the other limits keep the defaults
  // of ExtractLimits.
  limits.maxBytes = extractMaxBytes_;
  auto work = [&] { return ExtractZipArchive(site->Docroot, path, limits); };
  co_return co_await blocking::Run(blocking::FilePool(), work);
}

asio::awaitable<core::Result<OpenedFile>> FileManagerService::OpenForRead(std::string siteID, std::string userID,
                                                                         std::string role, std::string path) {
  auto site = co_await getAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto work = [&] { return OpenFileForRead(site->Docroot, path); };
  co_return co_await blocking::Run(work);
}

asio::awaitable<core::Result<models::QueuedUpload>> FileManagerService::QueueUpload(
    std::string siteID, std::string userID, std::string role, std::string path, std::string fileName,
    ByteSource source) {
  // userID is copied here, not moved as in the operations above, because the job built further
  // down still needs it.
  auto site = co_await getAccessibleSite(std::move(siteID), userID, std::move(role));
  if (!site) co_return std::unexpected(site.error());
  if (auto st = validateBaseName(fileName); !st) co_return std::unexpected(st.error());
  // Name and target are checked before the first byte is read from the source, so a refused upload
  // costs no spool space.
  auto check = [&] { return uploadTarget(site->Docroot, path, fileName); };
  auto target = co_await blocking::Run(check);
  if (!target) co_return std::unexpected(target.error());
  const int64_t limit = MaxUploadBytes();

  std::string uploadID = core::NewUUID();
  std::string taskID = core::NewUUID();
  std::string tmpPath = JoinPath(spoolDir_, uploadID);

  // From here on the spool object answers for the file on disk. Its keep flag stays unset through
  // creating, copying, finishing and queueing, so a return from any of these steps leaves nothing
  // behind in the spool folder.
  SpoolFile spool;
  spool.name = uploadID;
  auto create = [&] { return CreateSpoolFile(spool, spoolDir_, tmpPath); };
  if (auto st = co_await blocking::Run(create); !st) co_return std::unexpected(st.error());
  // Yields the number of bytes copied, which later becomes the size in both the job and the
  // answer; no size stated by the client is used.
  auto copied = co_await CopyIntoSpool(spool, source, limit, tmpPath);
  if (!copied) co_return std::unexpected(copied.error());
  // Has to succeed before the job is queued, as the agent may open tmp_path as soon as it has the
  // job.
  auto finish = [&] { return FinishSpoolFile(spool, tmpPath); };
  if (auto st = co_await blocking::Run(finish); !st) co_return std::unexpected(st.error());

  boost::json::object payload;
  payload["task_id"] = taskID;
  payload["site_id"] = site->ID;
  payload["upload_id"] = uploadID;
  payload["tmp_path"] = tmpPath;
  // The cleaned relative path goes into the job, not the caller's raw text nor the absolute path
  // on this node.
  payload["target_relative_path"] = target->clean;
  payload["original_filename"] = fileName;
  payload["size"] = *copied;
  auto job = fileJob(kUploadEvent, taskID, userID, site->ID, std::move(payload), "upload");
  if (auto st = co_await events_.Add(job, events::Delivery::PushOnly); !st)
    co_return core::FailWrap("queue file upload task: ", st.error());
  // Set only once the outbox has accepted the job. Any earlier and a failed Add would leave a file
  // that no job refers to.
  spool.keep = true;  // the agent's from now on
  co_return models::QueuedUpload{taskID, uploadID, *copied};
}

asio::awaitable<core::Result<models::QueuedArchive>> FileManagerService::QueueArchive(
    std::string siteID, std::string userID, std::string role, std::string path, std::vector<std::string> items,
    std::string format, std::string outputName) {
  auto site = co_await getAccessibleSite(std::move(siteID), userID, std::move(role));
  if (!site) co_return std::unexpected(site.error());
  auto resolve = [&] { return safeExistingPath(site->Docroot, path); };
  auto dir = co_await blocking::Run(resolve);
  if (!dir) co_return std::unexpected(dir.error());

  // Case and outer blanks are forgiven: " ZIP " becomes "zip". The normalised form is also what
  // the extension and the payload use below.
  format = core::LowerUTF8(core::TrimSpace(format));
  if (format != "zip" && format != "tar") co_return core::Fail("archive format must be zip or tar");
  // Counts the raw list, before duplicates are dropped: 101 times the same name is refused
  // although it would shrink to one item.
  if (items.empty() || items.size() > 100) co_return core::Fail("select between 1 and 100 items");
  std::vector<std::string> cleaned;
  for (const auto& raw : items) {
    std::string item(core::TrimSpace(raw));
    if (auto st = validateBaseName(item); !st) co_return std::unexpected(st.error());
    // Compared after trimming, so "a.txt" and " a.txt " become one item; the order of first
    // appearance is kept.
    if (std::find(cleaned.begin(), cleaned.end(), item) == cleaned.end()) cleaned.push_back(std::move(item));
  }
  std::string output(core::TrimSpace(outputName));
  if (output.empty()) output = "archive." + format;
  if (auto st = validateBaseName(output); !st) co_return std::unexpected(st.error());
  // Adds the extension unless the name already has it in any case: for zip, "backup" becomes
  // "backup.zip", "Site.ZIP" stays, and "site.tar" becomes "site.tar.zip".
  if (core::LowerUTF8(http::FileExtension(output)) != "." + format) output += "." + format;
  // Must follow the extension step, since only then is the name final: output "a" as zip collides
  // with a selected "a.zip", which the archive would otherwise overwrite while reading it.
  if (std::find(cleaned.begin(), cleaned.end(), output) != cleaned.end())
    co_return core::Fail("archive output cannot be one of the selected items");

  // The agent reads the items and writes the output in that folder: a link
  // among them must not lead it out of the site.
  auto links = [&]() -> core::Status {
    // All items and the output are checked in a single blocking job, which ends at the first
    // refusal; one bad link therefore rejects the whole request.
    for (const auto& item : cleaned)
      if (auto st = ensureLinkInside(dir->root, dir->path, item); !st) return st;
    return ensureLinkInside(dir->root, dir->path, output);
  };
  if (auto st = co_await blocking::Run(links); !st) co_return std::unexpected(st.error());

  std::string taskID = core::NewUUID();
  boost::json::object payload;
  payload["task_id"] = taskID;
  payload["site_id"] = site->ID;
  payload["target_relative_path"] = dir->clean;
  boost::json::array list;
  for (const auto& item : cleaned) list.emplace_back(item);
  payload["items"] = std::move(list);
  payload["format"] = format;
  payload["output_name"] = output;
  auto job = fileJob(kArchiveEvent, taskID, userID, site->ID, std::move(payload), "archive");
  if (auto st = co_await events_.Add(job, events::Delivery::PushOnly); !st)
    co_return core::FailWrap("queue archive task: ", st.error());
  co_return models::QueuedArchive{taskID};
}

}  // namespace services
