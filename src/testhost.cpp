// The server as tests run it: the configuration file and the port are given
// on the command line, so test runs never touch /etc.
//
//   quelmarin-testhost CONFIG-PATH PORT

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app.h"
#include "config/file_loader.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CONFIG-PATH PORT\n", argv[0]);
    return 2;
  }
  config::FileLoader loader{argv[1]};
  auto cfg = loader.Load();
  if (!cfg) {
    std::fprintf(stderr, "panic: %s\n", cfg.error().text.c_str());
    return 2;
  }
  int port = std::atoi(argv[2]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "invalid port: %s\n", argv[2]);
    return 2;
  }
  return app::Run(*cfg, static_cast<uint16_t>(port));
}
