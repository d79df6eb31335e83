#include "controllers/backup_controller.h"

#include "controllers/identity.h"
#include "controllers/request.h"
#include "http/file_answer.h"
#include "models/backup.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

// "limit" 20 and "offset" 0 when absent, 0 when not a whole number; the
// service keeps the limit within 1..100 and the offset at 0 or more.
constexpr PageRule kBackupPaging{{.absent = 20, .bad = 0}, {.absent = 0, .bad = 0}};

void bindCreate(json::Binder& b, models::CreateSiteBackupRequest& r) { b.Str("backup_type", r.BackupType); }

// Only a missing backup row is a 404; everything else is a 500 with its text.
constexpr ErrorAnswer kBackupErrors[] = {{services::kErrBackupNotFound, "backup not found"}};

}  // namespace

asio::awaitable<void> SiteBackupController::Create(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::CreateSiteBackupRequest>(c, bindCreate, kBodyInvalid);
  if (!req) co_return;
  auto backup = co_await backups_.Create(std::string(c.Param("id")), who->userID, who->role,
                                         std::move(req->BackupType));
  if (!backup) co_return ServerError(c, 500, backup.error().text, backup.error());
  DataRecord(c, 202, *backup, "backup queued");
}

asio::awaitable<void> SiteBackupController::List(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  // Out-of-range numbers pass through here, since the bounds belong to the service.
  Page page = ReadPage(c, kBackupPaging);
  auto backups =
      co_await backups_.List(std::string(c.Param("id")), who->userID, who->role, page.limit, page.offset);
  if (!backups) co_return ServerError(c, 500, backups.error().text, backups.error());
  DataList(c, *backups);
}

asio::awaitable<void> SiteBackupController::Get(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto backup = co_await backups_.Get(std::string(c.Param("id")), std::string(c.Param("backup_id")), who->userID,
                                      who->role);
  if (!backup) co_return AnswerError(c, backup.error(), kBackupErrors);
  DataRecord(c, 200, *backup);
}

asio::awaitable<void> SiteBackupController::Download(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto file = co_await backups_.Open(std::string(c.Param("id")), std::string(c.Param("backup_id")), who->userID,
                                     who->role);
  if (!file) co_return AnswerError(c, file.error(), kBackupErrors);
  c.SetHeader("Content-Disposition", http::AttachmentDisposition(file->name));
  core::Time modTime{file->st.st_mtim.tv_sec, static_cast<int32_t>(file->st.st_mtim.tv_nsec)};
  auto size = static_cast<uint64_t>(file->st.st_size);
  co_await http::ServeFile(c, std::move(file->fd), file->name, modTime, size);
}

}  // namespace controllers
