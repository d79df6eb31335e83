// The server as tests run it: the configuration file and the port are given
// on the command line, so test runs never touch /etc.
//
//   quelmarin-testhost CONFIG-PATH PORT
//
// Two settings exist for tests only, from the environment:
//   QM_TESTHOST_HEADER_TIMEOUT  the wait for a request header, as a duration
//                               text ("500ms"), instead of the server's 10s
//   QM_TESTHOST_FAULT_ROUTE=1   adds GET /api/testhost/throw, whose handler
//                               throws, to see what a failing handler answers

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "config/file_loader.h"
#include "core/duration.h"

namespace {

bool setting(const char* name, std::string* out) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return false;
  *out = v;
  return true;
}

}  // namespace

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

  app::RunOptions opts;
  std::string value;
  if (setting("QM_TESTHOST_HEADER_TIMEOUT", &value)) {
    auto d = core::ParseDuration(value);
    if (!d || *d <= core::Duration::zero()) {
      std::fprintf(stderr, "invalid QM_TESTHOST_HEADER_TIMEOUT: %s\n", value.c_str());
      return 2;
    }
    opts.server.headerTimeout = *d;
  }
  if (setting("QM_TESTHOST_FAULT_ROUTE", &value) && value == "1") {
    opts.extraRoutes = [](http::Router& router) {
      router.Root().GET("/api/testhost/throw", [](http::Context&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler failed on purpose");
        co_return;
      });
    };
  }
  return app::Run(*cfg, static_cast<uint16_t>(port), opts);
}
