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

const std::string& LocalStamp() {
  // Every request's trace lines ask for it: formatted once per second and
  // thread. Zone offsets only change on whole seconds, so the cached text is
  // exact for the second it was made in.
  thread_local time_t cachedAt = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedAt) {
    struct tm tm {};
    localtime_r(&now, &tm);
    cached = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return cached;
}

void AppendPadded(std::string& out, std::string_view text, size_t width, bool alignRight) {
  size_t columns = 0;
  for (char ch : text)
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++columns;  // not a continuation byte
  size_t pad = columns < width ? width - columns : 0;
  if (alignRight) out.append(pad, ' ');
  out += text;
  if (!alignRight) out.append(pad, ' ');
}

void AppendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t clean = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    auto ch = static_cast<unsigned char>(value[i]);
    if (ch >= 0x20 && ch != 0x7f) continue;
    out.append(value.substr(clean, i - clean));
    clean = i + 1;
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\x";
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
    }
  }
  out.append(value.substr(clean));
}

std::string Escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  AppendEscaped(out, value);
  return out;
}

void WriteStderr(std::string_view line) {
  // One buffer per thread: a busy server writes lines by the ten thousand
  // per second, and each would otherwise allocate its copy.
  thread_local std::string out;
  out.assign(LocalStamp());
  out += ' ';
  out += line;
  if (out.back() != '\n') out += '\n';
  writeAll(STDERR_FILENO, out);
  if (out.capacity() > 64 * 1024) std::string().swap(out);  // after a huge line
}

void StdoutRaw(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void PrintTaskFailure(std::exception_ptr e, std::string_view what) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    Printf("{}: {}", what, x.what());
  }
}

}  // namespace logx
