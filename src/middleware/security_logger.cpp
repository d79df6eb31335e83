#include "middleware/security_logger.h"

#include <chrono>
#include <cstdint>

#include "core/duration.h"
#include "core/log.h"
#include "http/request_log.h"

namespace middleware {

std::string GenerateRequestID() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id;
  id.reserve(28);
  fmt::format_int stamp(core::Time::Now().UnixNano());
  id.append(stamp.data(), stamp.size());
  id += '-';
  for (int i = 0; i < 8; ++i) {
    int64_t ns = core::Time::Now().UnixNano();
    id += kAlphabet[static_cast<size_t>(ns % 62)];
  }
  return id;
}

namespace {

constexpr std::string_view kRequestIDHeader = "X-Request-ID";

// "[SECURITY] {} | {:3} | {:>13} | {:>15} | {:<7} {} | reqID: {}" in fmt's
// terms, built by hand because it runs for every request. The path and the
// request id come from the client: their control characters are escaped, so
// that a "%0a" in a URL cannot end the line and forge another.
void appendSecurityLine(std::string& out, std::string_view stamp, unsigned status,
                        core::Duration latency, std::string_view client, std::string_view method,
                        std::string_view path, std::string_view requestID) {
  out += "[SECURITY] ";
  http::AppendRequestColumns(out, stamp, status, latency, client, method);
  logx::AppendEscaped(out, path);
  out += " | reqID: ";
  logx::AppendEscaped(out, requestID);
  out += '\n';
}

}  // namespace

std::string SecurityLine(const std::string& stamp, unsigned status, core::Duration latency,
                         std::string_view client, std::string_view method, std::string_view path,
                         std::string_view requestID) {
  std::string out;
  out.reserve(96 + stamp.size() + path.size() + requestID.size());
  appendSecurityLine(out, stamp, status, latency, client, method, path, requestID);
  return out;
}

boost::asio::awaitable<void> SecurityLogger(http::Context& c) {
  auto start = std::chrono::steady_clock::now();
  std::string id(c.Header(kRequestIDHeader));
  if (id.empty()) {
    id = GenerateRequestID();
    // Inserted without the name lookup that set() does, unless an earlier
    // step has set the header already (set() replaces it then).
    auto& h = c.Res().headers;
    if (h.find(kRequestIDHeader) == h.end()) {
      h.insert(http::bhttp::field::unknown, kRequestIDHeader, id);
    } else {
      h.set(kRequestIDHeader, id);
    }
  }
  c.values.requestID = std::move(id);
  co_await c.Next();
  auto latency = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  appendSecurityLine(c.TraceOut(), http::RequestStamp(), c.Res().status, latency, c.ClientIP(),
                     c.MethodString(), c.Path(), *c.values.requestID);
}

}  // namespace middleware
