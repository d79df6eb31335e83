#include "http/builtin.h"

#include <chrono>
#include <exception>

#include "core/duration.h"
#include "core/log.h"

namespace http {

boost::asio::awaitable<void> RequestLogger(Context& c) {
  auto start = std::chrono::steady_clock::now();
  co_await c.Next();
  auto latency = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  std::string& out = c.TraceOut();
  std::string stamp = logx::LocalStamp();
  out += fmt::format("[HTTP] {} - {} | {:3} | {:>13} | {:>15} | {:<7} {:?}\n", stamp.substr(0, 10),
                     stamp.substr(11), c.Res().status, core::FormatDuration(latency), c.ClientIP(),
                     c.MethodString(), c.Target());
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
  logx::Printf("[Recovery] panic recovered: {} {}: {}", c.MethodString(), c.Path(), what);
  c.Res().headers.erase(bhttp::field::content_type);
  c.Status(500);
  c.Abort();
}

}  // namespace http
