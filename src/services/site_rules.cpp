#include "services/site_service.h"

#include <array>

#include "core/log.h"
#include "services/path_clean.h"

// The path rules of a site, apart from the service so that the node agent
// checks row values with exactly the server's rules without linking the
// service.

namespace services {

namespace {

core::Status invalidField(std::string text) { return core::Fail(std::move(text), kErrInvalidSiteField); }

// Folders of the system itself: a site rooted there would have the agent
// write nginx's configuration for, and chown, the node's own files.
constexpr std::array<std::string_view, 14> kSystemFolders = {
    "/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot", "/dev", "/proc", "/sys",
    "/run", "/root"};

// Bytes that end or split a directive of nginx's configuration or a word of
// a command line.
bool unsafePathChar(char ch) {
  auto b = static_cast<unsigned char>(ch);
  if (b <= 0x20 || b == 0x7f) return true;  // control characters and the space
  switch (ch) {
    case ';': case '{': case '}': case '"': case '\'': case '`': case '$': case '\\': case '#':
      return true;
    default:
      return false;
  }
}

core::Status checkPathText(std::string_view field, std::string_view path) {
  if (path.size() > 4095) return invalidField(fmt::format("{} is too long (at most 4095 bytes)", field));
  for (char ch : path) {
    if (unsafePathChar(ch))
      return invalidField(fmt::format(
          "{} must not hold control characters, white space or any of ; {{ }} \" ' ` $ \\ #", field));
  }
  if (!path.starts_with('/'))
    return invalidField(fmt::format("{} \"{}\" must be an absolute path", field, logx::Escaped(path)));
  if (CleanPath(path) != path)
    return invalidField(fmt::format("{} \"{}\" must be a clean path (no \"//\", \".\" or \"..\" parts, no "
                                    "trailing \"/\")",
                                    field, logx::Escaped(path)));
  return {};
}

}  // namespace

core::Status ValidateSitePath(std::string_view field, std::string_view path) {
  if (auto st = checkPathText(field, path); !st) return st;
  if (path == "/") return invalidField(fmt::format("{} must not be \"/\"", field));
  for (std::string_view sys : kSystemFolders) {
    if (path == sys || IsBelow(sys, path))
      return invalidField(fmt::format("{} \"{}\" lies in the system folder {}", field, path, sys));
  }
  return {};
}

core::Status ValidateSiteFilePath(std::string_view field, std::string_view path) {
  return checkPathText(field, path);
}

}  // namespace services
