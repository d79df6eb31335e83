#include "http/builtin.h"

#include <chrono>
#include <exception>
#include <iterator>

#include "core/duration.h"
#include "core/log.h"

namespace http {

namespace {

// The target as fmt's "{:?}" writes it: quoted, with quotes, backslashes and
// anything not printable escaped. Plain targets, the usual case, are copied.
void appendQuoted(std::string& out, std::string_view s) {
  for (unsigned char ch : s) {
    if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') {
      fmt::format_to(std::back_inserter(out), "{:?}", s);
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

bool hasControl(std::string_view s) {
  for (unsigned char ch : s)
    if (ch < 0x20 || ch == 0x7f) return true;
  return false;
}

// A padded column of an outside value, its control characters escaped.
void appendPaddedEscaped(std::string& out, std::string_view text, size_t width, bool alignRight) {
  if (!hasControl(text)) {
    logx::AppendPadded(out, text, width, alignRight);
    return;
  }
  logx::AppendPadded(out, logx::Escaped(text), width, alignRight);
}

}  // namespace

const std::string& RequestStamp() {
  thread_local std::string stamp;
  const std::string& local = logx::LocalStamp();
  stamp.assign(local, 0, 10);
  stamp += " - ";
  stamp.append(local, 11);
  return stamp;
}

void AppendRequestColumns(std::string& out, std::string_view stamp, unsigned status,
                          core::Duration latency, std::string_view client, std::string_view method) {
  out += stamp;
  out += " | ";
  fmt::format_int code(status);
  logx::AppendPadded(out, {code.data(), code.size()}, 3, true);
  out += " | ";
  logx::AppendPadded(out, core::FormatDuration(latency), 13, true);
  out += " | ";
  appendPaddedEscaped(out, client, 15, true);
  out += " | ";
  appendPaddedEscaped(out, method, 7, false);
  out += ' ';
}

// "[HTTP] YYYY/MM/DD - HH:MM:SS | status | latency | client | method "target"",
// as fmt's "[HTTP] {} - {} | {:3} | {:>13} | {:>15} | {:<7} {:?}" would write
// it; built by hand because it runs for every request.
boost::asio::awaitable<void> RequestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.TraceOut().reserve(384);  // room for this line and the "[SECURITY]" one
  co_await c.Next();
  auto latency = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  std::string& out = c.TraceOut();
  out += "[HTTP] ";
  AppendRequestColumns(out, RequestStamp(), c.Res().status, latency, c.ClientIP(), c.MethodString());
  appendQuoted(out, c.Target());
  out += '\n';
  logx::Stdout(out);
}

boost::asio::awaitable<void> Recovery(Context& c) {
  std::exception_ptr failure;
  try {
    co_await c.Next();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  logx::Printf("[Recovery] panic recovered: {} {}: {}", logx::Escaped(c.MethodString()),
               logx::Escaped(c.Path()), what);
  c.Res().headers.erase(bhttp::field::content_type);
  c.Status(500);
  c.Abort();
}

}  // namespace http
