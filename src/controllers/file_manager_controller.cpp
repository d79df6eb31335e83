#include "controllers/file_manager_controller.h"

#include <boost/json/object.hpp>

#include "controllers/identity.h"
#include "controllers/request.h"
#include "http/file_answer.h"
#include "http/multipart_upload.h"
#include "models/file_manager.h"

namespace controllers {

namespace asio = boost::asio;

namespace {

// "limit" 100 and "offset" 0 when absent, 0 when not a whole number; the
// service applies the bounds.
constexpr PageRule kFilePaging{{.absent = 100, .bad = 0, .overflowIsBad = true},
                               {.absent = 0, .bad = 0, .overflowIsBad = true}};

void bindMkdir(json::Binder& b, models::MkdirRequest& r) { b.Str("path", r.Path).Str("name", r.Name); }
void bindRename(json::Binder& b, models::RenameRequest& r) { b.Str("path", r.Path).Str("new_name", r.NewName); }
void bindDelete(json::Binder& b, models::DeleteFileRequest& r) { b.Str("path", r.Path); }
void bindExtract(json::Binder& b, models::ExtractRequest& r) { b.Str("path", r.Path); }
void bindArchive(json::Binder& b, models::ArchiveRequest& r) {
  b.Str("path", r.Path).StrList("items", r.Items).Str("format", r.Format).Str("output_name", r.OutputName);
}

// 400 "invalid file path", 403 "file access denied", else 500 with the
// error's own text.
constexpr ErrorAnswer kFileErrors[] = {{services::kErrInvalidFilePath, "invalid file path"},
                                       {services::kErrFileAccessDenied, "file access denied"}};

}  // namespace


std::string uploadFileName(std::string_view sent) {
  // Separates "no name sent" from a name made of slashes, which ends up as "/" below.
  if (sent.empty()) return "";
  while (sent.size() > 1 && sent.back() == '/') sent.remove_suffix(1);
  // The loop above keeps one character, so "///" arrives here as "/". Without this check the code
  // below would cut after that slash and return an empty name.
  if (sent == "/") return "/";
  // Trailing slashes are gone by now: "a/b//" has become "a/b" and gives "b". A backslash does not
  // count as a separator.
  size_t slash = sent.rfind('/');
  return std::string(slash == std::string_view::npos ? sent : sent.substr(slash + 1));
}

asio::awaitable<void> FileManagerController::StorageStats(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto stats = co_await files_.StorageStats(std::string(c.Param("id")), who->userID, who->role);
  if (!stats) co_return AnswerError(c, stats.error(), kFileErrors);
  DataRecord(c, 200, *stats);
}

asio::awaitable<void> FileManagerController::List(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  Page page = ReadPage(c, kFilePaging);
  std::string path = c.Query("path").value_or("");
  auto list = co_await files_.List(std::string(c.Param("id")), who->userID, who->role, std::move(path), page.limit,
                                   page.offset);
  if (!list) co_return AnswerError(c, list.error(), kFileErrors);
  DataRecord(c, 200, *list);
}

asio::awaitable<void> FileManagerController::Download(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  std::string path = c.Query("path").value_or("");
  auto file = co_await files_.OpenForRead(std::string(c.Param("id")), who->userID, who->role, std::move(path));
  if (!file) co_return AnswerError(c, file.error(), kFileErrors);
  c.SetHeader("Content-Disposition", http::AttachmentDisposition(file->name));
  core::Time modTime{file->st.st_mtim.tv_sec, static_cast<int32_t>(file->st.st_mtim.tv_nsec)};
  auto size = static_cast<uint64_t>(file->st.st_size);
  co_await http::ServeFile(c, std::move(file->fd), file->name, modTime, size);
}

asio::awaitable<void> FileManagerController::Mkdir(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::MkdirRequest>(c, bindMkdir, kBodyInvalid);
  if (!req) co_return;
  auto st = co_await files_.Mkdir(std::string(c.Param("id")), who->userID, who->role, std::move(req->Path),
                                  std::move(req->Name));
  if (!st) co_return AnswerError(c, st.error(), kFileErrors);
  c.Message(201, "folder created");
}

asio::awaitable<void> FileManagerController::Rename(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::RenameRequest>(c, bindRename, kBodyInvalid);
  if (!req) co_return;
  auto st = co_await files_.Rename(std::string(c.Param("id")), who->userID, who->role, std::move(req->Path),
                                   std::move(req->NewName));
  if (!st) co_return AnswerError(c, st.error(), kFileErrors);
  c.Message(200, "file renamed");
}

asio::awaitable<void> FileManagerController::Delete(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::DeleteFileRequest>(c, bindDelete, kBodyInvalid);
  if (!req) co_return;
  auto st = co_await files_.Delete(std::string(c.Param("id")), who->userID, who->role, std::move(req->Path));
  if (!st) co_return AnswerError(c, st.error(), kFileErrors);
  c.Message(200, "file deleted");
}

asio::awaitable<void> FileManagerController::Extract(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::ExtractRequest>(c, bindExtract, kBodyInvalid);
  if (!req) co_return;
  auto st = co_await files_.ExtractZip(std::string(c.Param("id")), who->userID, who->role, std::move(req->Path));
  if (!st) co_return AnswerError(c, st.error(), kFileErrors);
  c.Message(200, "archive extracted");
}

asio::awaitable<void> FileManagerController::Upload(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  // The limit caps the whole body, multipart framing included.
  int64_t limit = services::MaxUploadBytes();
  auto boundary = http::MultipartBoundary(c.Header("Content-Type"));
  if (!boundary) co_return c.Error(400, "invalid multipart upload");
  http::MultipartUpload upload(c.Body(), std::move(*boundary), limit > 0 ? static_cast<uint64_t>(limit) : 0);
  auto part = co_await upload.FindPart("file");
  if (!part) co_return c.Error(400, "file is required");
  std::string fileName = uploadFileName(part->fileName.value_or(""));
  std::string path = c.Query("path").value_or("");
  services::ByteSource source = [&upload](std::span<char> out) { return upload.Read(out); };
  auto queued = co_await files_.QueueUpload(std::string(c.Param("id")), who->userID, who->role, std::move(path),
                                            std::move(fileName), std::move(source));
  if (!queued) co_return AnswerError(c, queued.error(), kFileErrors);
  DataRecord(c, 202, *queued, "upload queued");
}

asio::awaitable<void> FileManagerController::Archive(http::Context& c) {
  auto who = identity(c);
  if (!who) co_return;
  auto req = co_await BindBody<models::ArchiveRequest>(c, bindArchive, kBodyInvalid);
  if (!req) co_return;
  auto queued = co_await files_.QueueArchive(std::string(c.Param("id")), who->userID, who->role,
                                             std::move(req->Path), std::move(req->Items), std::move(req->Format),
                                             std::move(req->OutputName));
  if (!queued) co_return AnswerError(c, queued.error(), kFileErrors);
  DataRecord(c, 202, *queued, "archive queued");
}

}  // namespace controllers
