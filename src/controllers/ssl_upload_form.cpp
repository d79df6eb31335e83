#include "controllers/ssl_upload_form.h"

#include <optional>
#include <utility>

#include "core/text.h"

namespace controllers {

namespace {

constexpr std::string_view kCRLF = "\r\n";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isTokenChar(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// A header value of the form `type *(";" name "=" (token / quoted-string))`:
// the type, and the parameters with lower-cased names (first one wins).
struct HeaderValue {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;

  std::optional<std::string> Param(std::string_view name) const {
    for (const auto& [k, v] : params) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

std::optional<HeaderValue> parseHeaderValue(std::string_view s) {
  HeaderValue out;
  size_t semi = s.find(';');
  out.type = std::string(trim(s.substr(0, semi)));
  for (char& c : out.type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (semi == std::string_view::npos) return out;
  s.remove_prefix(semi + 1);
  for (;;) {
    s = trim(s);
    if (s.empty()) return out;
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string name(trim(s.substr(0, eq)));
    if (name.empty()) return std::nullopt;
    for (char& c : name) {
      if (!isTokenChar(c)) return std::nullopt;
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    s = trim(s.substr(eq + 1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < s.size()) c = s[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
      s.remove_prefix(i);
    } else {
      size_t i = 0;
      while (i < s.size() && isTokenChar(s[i])) ++i;
      if (i == 0) return std::nullopt;
      value = std::string(s.substr(0, i));
      s.remove_prefix(i);
    }
    bool seen = false;
    for (const auto& p : out.params) seen = seen || p.first == name;
    if (!seen) out.params.emplace_back(std::move(name), std::move(value));
    s = trim(s);
    if (s.empty()) return out;
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
  }
}

core::Error malformed(std::string_view what) { return core::Error{"malformed multipart form: " + std::string(what), {}}; }

}  // namespace

core::Result<UploadForm> UploadForm::Parse(std::string_view contentType, std::string body) {
  auto ct = parseHeaderValue(contentType);
  if (!ct || ct->type != "multipart/form-data")
    return core::Fail("request Content-Type isn't multipart/form-data");
  auto boundary = ct->Param("boundary");
  if (!boundary || boundary->empty() || boundary->size() > 70)
    return core::Fail("no multipart boundary param in Content-Type");
  if (body.empty()) return core::Fail(std::string(kErrMissingFormBody), kErrMissingFormBody, core::ErrorKind::Invalid);

  UploadForm form;
  form.body_ = std::move(body);
  std::string_view b = form.body_;
  const std::string dash = "--" + *boundary;
  const std::string delimiter = std::string(kCRLF) + dash;

  // The first delimiter opens the body or follows a preamble.
  size_t pos = 0;
  if (b.starts_with(dash)) {
    pos = dash.size();
  } else {
    size_t at = b.find(delimiter);
    if (at == std::string_view::npos) return std::unexpected(malformed("no opening boundary"));
    pos = at + delimiter.size();
  }

  for (;;) {
    if (b.substr(pos, 2) == "--") return form;  // the closing delimiter
    while (pos < b.size() && (b[pos] == ' ' || b[pos] == '\t')) ++pos;
    if (b.substr(pos, 2) != kCRLF) return std::unexpected(malformed("bad boundary line"));
    pos += 2;

    // Part headers, up to the empty line.
    Part part;
    bool isFormData = false;
    for (;;) {
      size_t eol = b.find(kCRLF, pos);
      if (eol == std::string_view::npos) return std::unexpected(malformed("unexpected end of part headers"));
      std::string_view line = b.substr(pos, eol - pos);
      pos = eol + 2;
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return std::unexpected(malformed("bad part header"));
      if (!core::EqualFoldASCII(trim(line.substr(0, colon)), "Content-Disposition")) continue;
      auto cd = parseHeaderValue(line.substr(colon + 1));
      if (!cd) return std::unexpected(malformed("bad Content-Disposition"));
      isFormData = cd->type == "form-data";
      part.name = cd->Param("name").value_or("");
      part.fileName = cd->Param("filename").value_or("");
    }

    size_t end = b.find(delimiter, pos);
    if (end == std::string_view::npos) return std::unexpected(malformed("unexpected end of body"));
    part.offset = pos;
    part.length = end - pos;
    pos = end + delimiter.size();
    if (isFormData && !part.name.empty()) form.parts_.push_back(std::move(part));
  }
}

core::Result<std::string> UploadForm::File(std::string_view name) const {
  for (const auto& part : parts_) {
    if (part.name != name || part.fileName.empty()) continue;
    if (part.length > kUploadPartLimit) return core::Fail("file is larger than 1 MiB");
    return std::string(Content(part));
  }
  return core::Fail(std::string(kErrNoSuchFile), kErrNoSuchFile);
}

}  // namespace controllers
