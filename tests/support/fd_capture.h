#pragma once
// Test-only: captures what the process writes to a file descriptor (log
// lines go out with write(2), so the capture is at the descriptor).

#include <unistd.h>

#include <cstdio>
#include <string>

namespace testsupport {

// What the process writes to `fd` while alive.
class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()), saved_(dup(fd)) { dup2(fileno(file_), fd_); }
  ~FdCapture() {
    restore();
    std::fclose(file_);
  }
  std::string Text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }
  int fd_;
  FILE* file_;
  int saved_;
};

}  // namespace testsupport
