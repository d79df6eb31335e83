#include "services/site_backup_service.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>

#include "core/blocking.h"
#include "core/os.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kSiteNotFound = "site not found";
constexpr std::string_view kNotReady = "backup file is not ready";
constexpr std::string_view kOutsideRoot = "backup path is outside backup root";

core::Result<std::string> realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::Fail(core::OsErrorText("open", path, errno));
  return std::string(buf);
}

}  // namespace

core::Result<BackupFile> OpenBackupFile(const std::string& root, const std::string& recordedPath) {
  std::string cleaned = CleanPath(recordedPath);
  std::string cleanRoot = CleanPath(root);
  if (cleaned.front() != '/' || !IsBelow(cleanRoot, cleaned)) return core::Fail(std::string(kOutsideRoot));

  // The lexical test alone would let a symbolic link below the root (or in
  // the recorded path) lead anywhere on the node: compare the real paths.
  // The file first: when neither exists, the error names the file.
  auto realFile = realPath(cleaned);
  if (!realFile) return std::unexpected(realFile.error());
  auto realRoot = realPath(cleanRoot);
  if (!realRoot) return std::unexpected(realRoot.error());
  if (!IsBelow(*realRoot, *realFile)) return core::Fail(std::string(kOutsideRoot));

  // O_NOFOLLOW: a link swapped in after the check is refused, not followed.
  // O_NONBLOCK: a FIFO placed there must not hold the thread.
  int fd = ::open(realFile->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return core::Fail(std::string(kOutsideRoot));
    return core::Fail(core::OsErrorText("open", cleaned, errno));
  }
  BackupFile f;
  f.fd = core::UniqueFd(fd);
  if (::fstat(fd, &f.st) != 0) return core::Fail(core::OsErrorText("stat", cleaned, errno));
  if (!S_ISREG(f.st.st_mode)) return core::Fail("backup file is not a regular file");
  // Reads of a regular file never block on O_NONBLOCK; clear it anyway so
  // that the responder sees an ordinary descriptor.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  f.name = cleaned.substr(cleaned.rfind('/') + 1);
  return f;
}

asio::awaitable<core::Status> SiteBackupService::getAccessibleSite(std::string siteID, std::string userID,
                                                                   std::string role) {
  auto site = co_await sites_.GetAccessibleSite(std::move(siteID), std::move(userID), std::move(role));
  if (!site) co_return core::Fail(std::string(kSiteNotFound));
  co_return core::Status{};
}

asio::awaitable<core::Result<models::SiteBackup>> SiteBackupService::Create(std::string siteID, std::string userID,
                                                                           std::string role,
                                                                           std::string backupType) {
  auto site = co_await sites_.GetAccessibleSite(siteID, std::move(userID), std::move(role));
  if (!site) co_return core::Fail(std::string(kSiteNotFound));
  if (backupType.empty()) backupType = "full";
  if (backupType != "full") co_return core::Fail("unsupported backup type");

  std::string sql = fmt::format(
      "INSERT INTO site_backups (site_id, backup_type, status, created_at) "
      "VALUES ($1::uuid, $2, 'pending', NOW()) RETURNING {}",
      models::SiteBackupColumns::kList);
  // The row and its job commit together, so a backup row never waits for a
  // job that was not stored.
  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("create backup row: ", tx.error());
  auto row = co_await tx->QueryRow(sql, site->ID, backupType);
  if (!row) co_return core::FailWrap("create backup row: ", row.error());
  auto read = models::ReadSiteBackup(*row);
  if (!read) co_return std::unexpected(read.error());
  auto backup = std::move(*read);

  auto e = events::NewAgentJob(std::string(kBackupEvent), "quelmarin-server", events::PriorityNormal);
  e.SiteID = site->ID;
  e.MaxRetries = 3;
  boost::json::object payload;
  payload["backup_id"] = backup.ID;
  payload["site_id"] = site->ID;
  payload["backup_type"] = backup.BackupType;
  e.Payload = std::move(payload);
  boost::json::object metadata;
  metadata["source"] = "site-backup";
  e.Metadata = std::move(metadata);

  // Unlike other jobs, a backup whose job cannot be stored fails the
  // request: the caller would otherwise wait for an archive that never
  // comes. Nothing is committed then.
  if (auto st = co_await events_.Add(*tx, e, events::Delivery::Announce); !st)
    co_return core::FailWrap("queue backup event: ", st.error());
  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("queue backup event: ", st.error());
  events_.Wake();
  co_return backup;
}

asio::awaitable<core::Result<std::vector<models::SiteBackup>>> SiteBackupService::List(std::string siteID,
                                                                                      std::string userID,
                                                                                      std::string role,
                                                                                      int64_t limit,
                                                                                      int64_t offset) {
  if (auto st = co_await getAccessibleSite(siteID, std::move(userID), std::move(role)); !st)
    co_return std::unexpected(st.error());
  if (limit < 1 || limit > 100) limit = 20;
  if (offset < 0) offset = 0;
  std::string sql = fmt::format(
      "SELECT {} FROM site_backups WHERE site_id = $1::uuid ORDER BY created_at DESC "
      "LIMIT $2::bigint OFFSET $3::bigint",
      models::SiteBackupColumns::kList);
  auto rows = co_await db_.Query(sql, siteID, limit, offset);
  if (!rows) co_return core::FailWrap("list backups: ", rows.error());
  // A failing row read is returned unchanged.
  co_return db::ReadAll(*rows, models::ReadSiteBackup);
}

asio::awaitable<core::Result<models::SiteBackup>> SiteBackupService::Get(std::string siteID, std::string backupID,
                                                                        std::string userID, std::string role) {
  if (auto st = co_await getAccessibleSite(siteID, std::move(userID), std::move(role)); !st)
    co_return std::unexpected(st.error());
  std::string sql = fmt::format("SELECT {} FROM site_backups WHERE site_id = $1::uuid AND id = $2::uuid",
                                models::SiteBackupColumns::kList);
  auto row = co_await db_.QueryRow(sql, siteID, backupID);
  if (!row) {
    if (core::Is(row.error(), core::kErrNoRows))
      co_return core::Fail(std::string(kErrBackupNotFound), kErrBackupNotFound, core::ErrorKind::NotFound);
    co_return core::FailWrap("get backup: ", row.error());
  }
  co_return models::ReadSiteBackup(*row);
}

asio::awaitable<core::Result<BackupFile>> SiteBackupService::Open(std::string siteID, std::string backupID,
                                                                 std::string userID, std::string role) {
  auto backup = co_await Get(std::move(siteID), std::move(backupID), std::move(userID), std::move(role));
  if (!backup) co_return std::unexpected(backup.error());
  if (backup->Status != "completed" || !backup->FilePath || backup->FilePath->empty())
    co_return core::Fail(std::string(kNotReady));
  auto open = [root = backupRoot_, path = *backup->FilePath] { return OpenBackupFile(root, path); };
  co_return co_await blocking::Run(open);
}

}  // namespace services
