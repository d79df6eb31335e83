#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace logx {
namespace {

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string LocalStamp() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void WriteStderr(std::string_view line) {
  std::string out = LocalStamp();
  out.reserve(out.size() + line.size() + 2);
  out += ' ';
  out += line;
  if (out.empty() || out.back() != '\n') out += '\n';
  writeAll(STDERR_FILENO, out);
}

void Stdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

}  // namespace logx
