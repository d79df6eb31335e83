/*
 * Decides whether a name is taken by the system, from a fixed list or from passwd text.
 * FileHasSystemAccount reads the whole file into memory and hands it to HasSystemAccount, which
 * walks it line by line. Neither of these consults the fixed list, so a caller that wants both
 * checks must also call IsReservedAccountName.
 */
#include "services/system_accounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "core/text.h"
#include "core/os.h"

namespace services {

namespace {

constexpr std::array<std::string_view, 11> kReservedAccounts = {
    "root", "daemon", "bin", "sys", "www-data", "nobody", "postgres", "redis", "mysql", "nginx", "quelmarin"};

// Accounts below this uid belong to the system (Debian's FIRST_UID).
constexpr unsigned long kFirstUserUID = 1000;
constexpr size_t kPasswdLimit = 4 << 20;

// Field n (0-based) of a colon-separated line.
std::string_view field(std::string_view line, int n) {
  for (int i = 0; i < n; ++i) {
    size_t colon = line.find(':');
    // Too few colons gives the same empty view as an empty field.
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

}  // namespace

bool IsReservedAccountName(std::string_view name) {
  for (std::string_view r : kReservedAccounts)
    if (name == r) return true;
  return false;
}

bool HasSystemAccount(std::string_view passwd, std::string_view name) {
  while (!passwd.empty()) {
    size_t nl = passwd.find('\n');
    std::string_view line = passwd.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop forever.
    passwd.remove_prefix(nl == std::string_view::npos ? passwd.size() : nl + 1);
    if (field(line, 0) != name) continue;
    std::string_view uid = field(line, 2);
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), value);
    // The number must fill the field: "12a" parses as 12 but stops early, so the line is skipped.
    if (uid.empty() || ec != std::errc() || end != uid.data() + uid.size()) continue;
    if (value < kFirstUserUID) return true;
  }
  return false;
}

core::Result<bool> FileHasSystemAccount(const std::string& path, std::string_view name) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Failf("read {}: {}", path, core::ErrnoText(errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Failf("read {}: {}", path, core::ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kPasswdLimit) return core::Failf("read {}: file is larger than 4 MiB", path);
  }
  return HasSystemAccount(text, name);
}

}  // namespace services
