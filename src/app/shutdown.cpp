/*
 * Turns SIGTERM and SIGINT into an orderly end. A private io_context on its own thread waits for
 * signals, and received picks the reaction from count_ and stop_, both guarded by mu_. Once OnStop
 * has stored a callback, the first signal runs it on stopper_.
 */
#include "app/shutdown.h"

#include <csignal>
#include <cstdint>
#include <charconv>

#include "core/log.h"

namespace app {

core::Duration LoadShutdownTimeout(const config::EnvLookup& env) {
  auto v = env("SHUTDOWN_TIMEOUT");
  if (!v) return kDefaultShutdownTimeout;
  uint32_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size() || n == 0) return kDefaultShutdownTimeout;
  return std::chrono::seconds(n);
}

core::Duration LoadShutdownTimeout() {
  return LoadShutdownTimeout(config::GetEnv);
}

SignalWatcher::SignalWatcher() : signals_(io_, SIGTERM, SIGINT) {
  // Armed before the thread starts; without pending work run() would return at once.
  wait();
  thread_ = std::thread([this] { io_.run(); });
}

SignalWatcher::~SignalWatcher() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
  if (stopper_.joinable()) stopper_.join();
}

void SignalWatcher::OnStop(std::function<void(std::string)> stop) {
  std::lock_guard lock(mu_);
  stop_ = std::move(stop);
}

void SignalWatcher::wait() {
  signals_.async_wait([this](boost::system::error_code ec, int signo) {
    if (ec) return;
    received(signo);
    wait();
  });
}

void SignalWatcher::received(int signo) {
  std::lock_guard lock(mu_);
  std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : std::to_string(signo);
  if (++count_ > 1) {
    logx::Printf("Received {} again: exiting now", name);
    std::_Exit(1);
  }
  if (!stop_) {
    // Start-up has not handed anything out yet: no request, no client, no
    // event to finish.
    logx::Printf("Received {} during start-up: exiting", name);
    std::_Exit(0);
  }
  // On a separate thread, so that io_ is free to take a second signal while the stop is still
  // running.
  stopper_ = std::thread([stop = stop_, name] { stop(name); });
}

}  // namespace app
