#pragma once
// What every caller of the operating system needs: an owned file descriptor,
// a guard that runs an action however a scope ends, and the error texts.

#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

namespace core {

// An owned file descriptor: closed when the owner goes, however it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Runs its action when the scope ends on any path, including the frame of a
// coroutine that is destroyed while suspended, unless Dismiss() was called.
template <class F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

// The CPUs this process may run on (its affinity mask, which taskset and
// cgroup cpusets narrow), at least 1; what thread pools are sized by.
unsigned UsableCPUs();

// "open /path: no such file or directory": an operation on a path and the
// errno it failed with, in the lower-case style of the other error texts.
std::string OsErrorText(std::string_view op, std::string_view path, int err);

}  // namespace core
