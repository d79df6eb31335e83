// quelmarin-server: reads /etc/quelmarin/config.conf and serves on :8080.

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "config/file_loader.h"

namespace {

[[noreturn]] void panic(const std::string& text) {
  std::string line = "panic: " + text + "\n\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  void* frames[64];
  int n = backtrace(frames, 64);
  // Unlike backtrace_symbols, this writes straight to the descriptor without calling malloc.
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
  // Ends the process with status 2, running no atexit handlers or static destructors.
  std::_Exit(2);
}

}  // namespace

int main() {
  config::FileLoader loader{"/etc/quelmarin/config.conf"};
  auto cfg = loader.Load();
  // panic never returns, so *cfg is read only after a successful load.
  if (!cfg) panic(cfg.error().text);
  return app::Run(*cfg, 8080);
}
