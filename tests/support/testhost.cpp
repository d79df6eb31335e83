// The server as tests run it: the configuration file and the port are given
// on the command line, so test runs never touch /etc.
//
//   quelmarin-testhost CONFIG-PATH PORT
//
// Settings for tests only, from the environment:
//   QM_TESTHOST_HEADER_TIMEOUT  the wait for a request header, as a duration
//                               text ("500ms"), instead of the server's 10s
//   QM_TESTHOST_FAULT_ROUTE=1   adds GET /api/testhost/throw, whose handler
//                               throws, to see what a failing handler answers
//   QM_TEST_FILES_DIR           a folder: adds GET and HEAD
//                               "/api/test/files/:name", which answer with
//                               that folder's file through the file answer
//                               that download routes use
//   QM_TESTHOST_PASSWD          the account list user creation consults
//                               instead of /etc/passwd

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "app/app.h"
#include "config/env.h"
#include "config/file_loader.h"
#include "core/blocking.h"
#include "core/duration.h"
#include "http/file_answer.h"

namespace {

bool setting(const char* name, std::string* out) {
  auto v = config::GetEnv(name);
  if (!v) return false;
  *out = std::move(*v);
  return true;
}

struct OpenedFile {
  core::UniqueFd fd;
  struct stat st {};
};

boost::asio::awaitable<void> serveTestFile(std::string dir, http::Context& c) {
  std::string name(c.Param("name"));
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    c.Error(400, "invalid file name");
    co_return;
  }
  std::string path = dir + "/" + name;
  auto open = [&path]() {
    OpenedFile f;
    f.fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd && (::fstat(f.fd.get(), &f.st) != 0 || !S_ISREG(f.st.st_mode))) f.fd.reset();
    return f;
  };
  OpenedFile f = co_await blocking::Run(open);
  if (!f.fd) {
    c.Error(404, "file not found");
    co_return;
  }
  c.SetHeader("Content-Disposition", http::AttachmentDisposition(name));
  core::Time mod{f.st.st_mtim.tv_sec, static_cast<int32_t>(f.st.st_mtim.tv_nsec)};
  co_await http::ServeFile(c, std::move(f.fd), name, mod, static_cast<uint64_t>(f.st.st_size));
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
  setting("QM_TESTHOST_PASSWD", &opts.passwdPath);
  bool faultRoute = setting("QM_TESTHOST_FAULT_ROUTE", &value) && value == "1";
  std::string filesDir;
  setting("QM_TEST_FILES_DIR", &filesDir);
  opts.extraRoutes = [faultRoute, filesDir](http::Router& router) {
    if (faultRoute) {
      router.Root().GET("/api/testhost/throw", [](http::Context&) -> boost::asio::awaitable<void> {
        throw std::runtime_error("handler failed on purpose");
        co_return;
      });
    }
    if (!filesDir.empty()) {
      http::Handler serve = [dir = filesDir](http::Context& c) { return serveTestFile(dir, c); };
      router.Handle(http::bhttp::verb::get, "/api/test/files/:name", {serve});
      router.Handle(http::bhttp::verb::head, "/api/test/files/:name", {serve});
    }
  };
  return app::Run(*cfg, static_cast<uint16_t>(port), opts);
}
