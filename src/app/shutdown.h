#pragma once
// The process's answer to SIGTERM and SIGINT. Before the server serves, a
// signal ends the process at once with status 0: nothing has been taken on
// yet. Once it serves, the first signal starts the graceful stop on a thread
// of its own (app::Run says what it does); a second one ends the process at
// once with status 1.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "config/env.h"
#include "core/duration.h"

namespace app {

inline constexpr core::Duration kDefaultShutdownTimeout = std::chrono::seconds(10);

// SHUTDOWN_TIMEOUT: whole seconds that requests in flight get to finish
// once a stop signal came. A value that is not a positive integer keeps the
// default.
core::Duration LoadShutdownTimeout(const config::EnvLookup& env);
core::Duration LoadShutdownTimeout();

class SignalWatcher {
 public:
  // Starts watching on a thread of its own.
  SignalWatcher();
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  // From now on the first signal runs `stop` on a thread of its own, with
  // the signal's name.
  void OnStop(std::function<void(std::string signal)> stop);

 private:
  void wait();
  void received(int signo);

  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  std::mutex mu_;
  std::function<void(std::string)> stop_;
  int count_ = 0;
  std::thread stopper_;
  std::thread thread_;
};

}  // namespace app
