#include "app/app.h"

#include <memory>

#include <boost/asio.hpp>

#include "app/routes.h"
#include "app/wiring.h"
#include "core/log.h"
#include "http/server.h"

namespace app {

namespace asio = boost::asio;

int Run(const config::Config& cfg, uint16_t port, const RunOptions& opts) {
  // Destroyed in reverse order: the server first, with its contexts and
  // every coroutine frame on them (requests, background loops), then the
  // routes, then the services those frames and routes reference.
  Wiring w;
  http::Router router;
  http::Server server(router, opts.server);

  // Start-up runs on the first I/O context before any connection is taken.
  int status = -1;
  asio::co_spawn(server.Context(0), w.Build(cfg), [&](std::exception_ptr e, int code) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        logx::Printf("start-up failed: {}", ex.what());
      }
      status = 1;
      return;
    }
    status = code;
  });
  // Wait for start-up itself, not for the context to run dry: loops that
  // start-up spawns keep running on it afterwards.
  while (status == -1 && server.Context(0).run_one() > 0) {
  }
  server.Context(0).restart();  // a context that ran out of work stays stopped until then
  if (status != 0) return status == -1 ? 1 : status;

  SetupRouter(router, w);
  if (opts.extraRoutes) opts.extraRoutes(router);

  if (auto st = server.Listen("", port); !st) {
    logx::Printf("{}", st.error().text);
    return 1;
  }
  server.Run();
  return 0;
}

}  // namespace app
