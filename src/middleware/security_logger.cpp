#include "middleware/security_logger.h"

#include <chrono>

#include "core/duration.h"
#include "core/log.h"

namespace middleware {

std::string GenerateRequestID() {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string id = std::to_string(core::Time::Now().UnixNano());
  id += '-';
  for (int i = 0; i < 8; ++i) {
    int64_t ns = core::Time::Now().UnixNano();
    id += kAlphabet[static_cast<size_t>(ns % 62)];
  }
  return id;
}

std::string SecurityLine(const std::string& stamp, unsigned status, core::Duration latency,
                         std::string_view client, std::string_view method, std::string_view path,
                         std::string_view requestID) {
  return fmt::format("[SECURITY] {} | {:3} | {:>13} | {:>15} | {:<7} {} | reqID: {}\n", stamp, status,
                     core::FormatDuration(latency), client, method, path, requestID);
}

boost::asio::awaitable<void> SecurityLogger(http::Context& c) {
  auto start = std::chrono::steady_clock::now();
  std::string id(c.Header("X-Request-ID"));
  if (id.empty()) {
    id = GenerateRequestID();
    c.Res().headers.set("X-Request-ID", id);
  }
  c.values.requestID = id;
  co_await c.Next();
  auto latency = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  std::string stamp = logx::LocalStamp();  // "YYYY/MM/DD HH:MM:SS"
  stamp.replace(10, 1, " - ");
  c.TraceOut() += SecurityLine(stamp, c.Res().status, latency, c.ClientIP(), c.MethodString(),
                               c.Path(), id);
}

}  // namespace middleware
