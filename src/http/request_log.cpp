#include "http/request_log.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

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

// The target with the value of every "token" query parameter replaced by
// "REDACTED": a WebSocket client may carry its access token there, and a
// secret never reaches a log line. Targets without a query come back as
// they are.
std::string_view loggedTarget(std::string_view target, std::string& scratch) {
  size_t q = target.find('?');
  if (q == std::string_view::npos || target.find("token=", q) == std::string_view::npos) return target;
  scratch.assign(target.substr(0, q + 1));
  std::string_view query = target.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    if (!first) scratch += '&';
    first = false;
    if (pair.starts_with("token=")) {
      scratch += "token=REDACTED";
    } else {
      scratch += pair;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return scratch;
}

// Appends `text` in `width` columns (code points), right- or left-aligned,
// as logx::AppendPadded does, with control characters escaped first. One
// pass over the text in the usual case of nothing to escape.
void appendColumn(std::string& out, std::string_view text, size_t width, bool alignRight) {
  size_t columns = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      logx::AppendPadded(out, logx::Escaped(text), width, alignRight);
      return;
    }
    if ((c & 0xC0) != 0x80) ++columns;  // not a UTF-8 continuation byte
  }
  size_t pad = columns < width ? width - columns : 0;
  if (alignRight) out.append(pad, ' ');
  out += text;
  if (!alignRight) out.append(pad, ' ');
}

// core::FormatDuration's text for the latencies of nearly every request
// (under a second), written without building it by prepending; longer or
// negative ones take FormatDuration itself.
void appendLatency(std::string& out, size_t width, core::Duration d) {
  const int64_t n = d.count();
  if (n <= 0 || n >= 1'000'000'000) {
    appendColumn(out, core::FormatDuration(d), width, true);
    return;
  }
  char buf[32];
  char* p = buf;
  auto u = static_cast<uint64_t>(n);
  std::string_view unit = "ns";
  uint64_t whole = u, frac = 0;
  int digits = 0;
  if (u >= 1'000'000) {
    unit = "ms";
    whole = u / 1'000'000;
    frac = u % 1'000'000;
    digits = 6;
  } else if (u >= 1'000) {
    unit = "\u00b5s";
    whole = u / 1'000;
    frac = u % 1'000;
    digits = 3;
  }
  fmt::format_int digits10(whole);
  p = std::copy(digits10.data(), digits10.data() + digits10.size(), p);
  if (frac != 0) {
    char f[8];
    for (int i = digits - 1; i >= 0; --i) {
      f[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    int len = digits;
    while (len > 0 && f[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = f[i];
  }
  for (char ch : unit) *p++ = ch;
  // Every unit takes two columns, "µs" three bytes.
  size_t columns = static_cast<size_t>(p - buf) - unit.size() + 2;
  if (columns < width) out.append(width - columns, ' ');
  out.append(buf, static_cast<size_t>(p - buf));
}

// The buffers the two lines of a request are built in, kept per thread for
// the next requests instead of one allocation each. A request that waits
// holds its own, so there are as many as requests in progress on the thread
// (capped; a buffer grown by a huge line is dropped).
thread_local std::vector<std::string> traceBuffers;

std::string takeTraceBuffer() {
  if (traceBuffers.empty()) {
    std::string b;
    b.reserve(384);  // room for this line and the "[SECURITY]" one
    return b;
  }
  std::string b = std::move(traceBuffers.back());
  traceBuffers.pop_back();
  return b;
}

void returnTraceBuffer(std::string&& b) {
  if (traceBuffers.size() >= 256 || b.capacity() > 4096) return;
  b.clear();
  traceBuffers.push_back(std::move(b));
}

// The request lines of one pass of an I/O thread's event loop, written
// together: the pass answers every connection that was ready when it began
// (under load a few dozen), and one write for all of their lines instead of
// one each is the largest single saving per request. The flush is posted to
// the thread's own context when the first line is queued, so it runs right
// after the answers that were ready with it, before the thread waits for
// more; no line waits longer than that. A write never exceeds PIPE_BUF, so
// that on a pipe (a log collector) it is never split by another writer's,
// just as one request's lines were not. A thread's lines keep their order.
class LineBatch {
 public:
  static constexpr size_t kMaxWrite = 4096;  // PIPE_BUF on Linux

  ~LineBatch() { Flush(); }

  void Add(std::string_view lines, const boost::asio::any_io_executor& ex) {
    if (text_.size() + lines.size() > kMaxWrite) Flush();
    if (lines.size() > kMaxWrite) {
      logx::StdoutRaw(lines);
      return;
    }
    text_.append(lines);
    if (!posted_) {
      posted_ = true;
      boost::asio::post(ex, [] { batch().flushPosted(); });
    }
  }

  void Flush() {
    if (text_.empty()) return;
    logx::StdoutRaw(text_);
    text_.clear();
  }

  // The pass this thread's flush was posted for is over.
  void flushPosted() {
    posted_ = false;
    Flush();
  }

  static LineBatch& batch() {
    thread_local LineBatch b;
    return b;
  }

 private:
  std::string text_;
  bool posted_ = false;
};

// Whether the coroutine runs on the thread of its own single-threaded
// context, where a posted flush runs on this same thread. Anywhere else the
// lines are written at once.
bool onOwnContext(const boost::asio::any_io_executor& ex) {
  auto* io = ex.target<boost::asio::io_context::executor_type>();
  return io != nullptr && io->running_in_this_thread();
}

}  // namespace

void FlushRequestLines() { LineBatch::batch().flushPosted(); }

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
  appendColumn(out, {code.data(), code.size()}, 3, true);
  out += " | ";
  appendLatency(out, 13, latency);
  out += " | ";
  appendColumn(out, client, 15, true);
  out += " | ";
  appendColumn(out, method, 7, false);
  out += ' ';
}

// "[HTTP] YYYY/MM/DD - HH:MM:SS | status | latency | client | method "target"",
// as fmt's "[HTTP] {} - {} | {:3} | {:>13} | {:>15} | {:<7} {:?}" would write
// it; built by hand because it runs for every request.
boost::asio::awaitable<void> RequestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  c.TraceOut() = takeTraceBuffer();
  co_await c.Next();
  auto latency = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  std::string& out = c.TraceOut();
  out += "[HTTP] ";
  AppendRequestColumns(out, RequestStamp(), c.Res().status, latency, c.ClientIP(), c.MethodString());
  std::string scratch;
  appendQuoted(out, loggedTarget(c.Target(), scratch));
  out += '\n';
  // Built and escaped column by column above.
  auto ex = co_await boost::asio::this_coro::executor;
  if (onOwnContext(ex)) {
    LineBatch::batch().Add(out, ex);
  } else {
    logx::StdoutRaw(out);
  }
  returnTraceBuffer(std::move(out));
}

}  // namespace http
