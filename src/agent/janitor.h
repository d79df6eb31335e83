#pragma once
// The upload spool's janitor: spool files the upload jobs did not take (a
// refused file, a job lost before it ran) are removed a day after their
// last change. Looks once at start, then every hour.

#include <atomic>
#include <boost/asio/awaitable.hpp>

#include "agent/paths.h"
#include "core/duration.h"

namespace agent {

class SpoolJanitor {
 public:
  explicit SpoolJanitor(const Paths& host, core::Duration maxAge = std::chrono::hours(24),
                        core::Duration every = std::chrono::hours(1))
      : host_(host), maxAge_(maxAge), every_(every) {}
  boost::asio::awaitable<void> Run();
  void Stop() { stopping_ = true; }

 private:
  const Paths& host_;
  core::Duration maxAge_, every_;
  std::atomic<bool> stopping_{false};
};

}  // namespace agent
