#include "agent/janitor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/jobs/owner_files.h"
#include "core/blocking.h"
#include "core/log.h"

namespace agent {

namespace asio = boost::asio;

asio::awaitable<void> SpoolJanitor::Run() {
  auto ex = co_await asio::this_coro::executor;
  while (!stopping_) {
    auto sweep = [&] { return jobs::SweepSpool(host_.UploadSpool(), maxAge_); };
    auto n = co_await blocking::Run(sweep);
    if (!n) logx::Printf("agent: upload spool: {}", n.error().text);
    else if (*n > 0) logx::Printf("agent: upload spool: removed {} files older than a day", *n);
    // Stop is looked at once a second so that the agent ends promptly.
    for (auto left = every_; left > core::Duration::zero() && !stopping_;) {
      const auto step = std::min<core::Duration>(left, std::chrono::seconds(1));
      asio::steady_timer t(ex, step);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      left -= step;
    }
  }
}

}  // namespace agent
