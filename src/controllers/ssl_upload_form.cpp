#include "controllers/ssl_upload_form.h"

#include <array>
#include <optional>

#include "http/multipart.h"

namespace controllers {

namespace {

constexpr size_t kChunk = 16 * 1024;

core::Error malformed(std::string_view what) { return core::Error{"malformed multipart form: " + std::string(what), {}}; }

// The form's words for where the reader found the body broken.
std::string_view brokenAt(const core::Error& e) {
  if (core::Is(e, http::kErrMultipartNoBoundary)) return "no opening boundary";
  if (core::Is(e, http::kErrMultipartBoundaryLine)) return "bad boundary line";
  if (core::Is(e, http::kErrMultipartPartHeader)) return "bad part header";
  if (core::Is(e, http::kErrMultipartHeaderEnd)) return "unexpected end of part headers";
  return "unexpected end of body";
}

}  // namespace

// Keeps the first file part of each name, up to the part limit; a broken
// Content-Disposition stops the reading.
class UploadForm::Collector final : public http::MultipartSink {
 public:
  explicit Collector(UploadForm& form) : form_(form) {}

  bool OnPartBegin(const http::MultipartPart& part) override {
    current_ = nullptr;
    if (part.dispositionMalformed) {
      badDisposition = true;
      return false;
    }
    // A plain field, or a part without a name, is not a file.
    if (part.formName.empty() || part.fileName.value_or("").empty()) return true;
    for (const auto& f : form_.files_) {
      if (f.name == part.formName) return true;  // only the first of a name is ever asked for
    }
    current_ = &form_.files_.emplace_back();
    current_->name = part.formName;
    return true;
  }
  bool OnPartData(std::string_view data) override {
    if (!current_ || current_->tooLarge) return true;
    if (current_->content.size() + data.size() > kUploadPartLimit) {
      current_->tooLarge = true;
      std::string().swap(current_->content);
      return true;
    }
    current_->content.append(data);
    return true;
  }
  bool OnPartEnd() override {
    current_ = nullptr;
    return true;
  }

  bool badDisposition = false;

 private:
  UploadForm& form_;
  FilePart* current_ = nullptr;
};

boost::asio::awaitable<core::Result<UploadForm>> UploadForm::Read(http::BodyReader& body,
                                                                  std::string_view contentType) {
  auto tooLarge = [] { return core::Fail(std::string(http::kErrBodyTooLarge), http::kErrBodyTooLarge); };
  if (auto declared = body.ContentLength(); declared && *declared > kUploadFormLimit) co_return tooLarge();

  // A body over the bound, or one that cannot be read, answers before a
  // wrong Content-Type does: the body is read whole whatever the type.
  core::Status type;
  std::optional<std::string> boundary;
  if (http::ParseHeaderType(contentType) != "multipart/form-data") {
    type = core::Fail("request Content-Type isn't multipart/form-data");
  } else if (boundary = http::MultipartBoundary(contentType); !boundary) {
    type = core::Fail("no multipart boundary param in Content-Type");
  }

  UploadForm form;
  Collector collector(form);
  http::MultipartParser parser(boundary.value_or(""), collector);
  core::Status parsed;
  size_t total = 0;
  std::array<char, kChunk> chunk;
  for (;;) {
    auto n = co_await body.ReadSome(chunk);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) break;
    total += *n;
    if (total > kUploadFormLimit) co_return tooLarge();
    if (type && parsed) parsed = parser.Feed(std::string_view(chunk.data(), *n));
  }
  if (!type) co_return std::unexpected(type.error());
  if (total == 0) co_return core::Fail(std::string(kErrNoForm), kErrNoForm, core::ErrorKind::Invalid);
  if (parsed) parsed = parser.Finish();
  if (collector.badDisposition) co_return std::unexpected(malformed("bad Content-Disposition"));
  if (!parsed) co_return std::unexpected(malformed(brokenAt(parsed.error())));
  co_return form;
}

core::Result<std::string> UploadForm::File(std::string_view name) const {
  for (const auto& f : files_) {
    if (f.name != name) continue;
    if (f.tooLarge) return core::Fail("file is larger than 1 MiB");
    return f.content;
  }
  return core::Fail(std::string(kErrNoSuchFile), kErrNoSuchFile);
}

}  // namespace controllers
