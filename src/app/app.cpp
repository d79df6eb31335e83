#include "app/app.h"

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/use_future.hpp>

#include "app/routes.h"
#include "app/server_settings.h"
#include "app/shutdown.h"
#include "app/wiring.h"
#include "core/log.h"
#include "http/server.h"

namespace app {

namespace asio = boost::asio;

namespace {

// How long WebSocket clients get to finish the closing handshake: to answer
// the closing frame and close their connection.
constexpr auto kClientCloseWait = std::chrono::seconds(3);

int64_t wholeSeconds(core::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// The graceful stop, on the signal watcher's thread while the server
// serves: the listener closes and requests in flight finish within the
// deadline; WebSocket clients are told 1001 (going away); the event queue
// is processed or moved to Redis and the traffic inserts are waited for;
// then the I/O contexts stop, which lets Run return.
void stopGracefully(const std::string& signal, http::Server& server, Wiring& w, core::Duration timeout) {
  using steady = std::chrono::steady_clock;
  logx::Printf("Received {}: shutting down (requests in flight get {}s)", signal, wholeSeconds(timeout));
  if (size_t cut = server.Drain(timeout); cut > 0)
    logx::Printf("Shutdown: {} connections cut off after {}s", cut, wholeSeconds(timeout));

  w.websocketHub->CloseAll();
  const auto until = steady::now() + kClientCloseWait;
  while (w.websocketHub->GetClientCount() > 0 && steady::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (size_t left = w.websocketHub->GetClientCount(); left > 0)
    logx::Printf("Shutdown: {} WebSocket clients did not finish closing", left);

  events::ShutdownLimits limits;
  auto stopped = asio::co_spawn(server.Context(0), w.eventSystem->Shutdown(limits), asio::use_future);
  // Shutdown keeps its own limits; this only guards against a context that
  // no longer runs its work.
  const auto bound = limits.drain + limits.workers + limits.move + events::kHandlerTimeout + std::chrono::seconds(5);
  if (stopped.wait_for(bound) != std::future_status::ready) {
    logx::Printf("Shutdown: the event system did not stop in time");
  } else {
    try {
      stopped.get();
    } catch (const std::exception& e) {
      logx::Printf("Shutdown: event system: {}", e.what());
    }
  }
  w.websocketHub->Stop();
  server.Stop();
}

}  // namespace

int Run(const config::Config& cfg, uint16_t port, const RunOptions& opts) {
  // Watches from the very start, so that a signal during start-up ends the
  // process cleanly instead of killing it mid-way.
  SignalWatcher signals;
  const core::Duration shutdownTimeout = LoadShutdownTimeout();
  // Destroyed in reverse order: the server first, with its contexts and
  // every coroutine frame on them (requests, background loops), then the
  // routes, then the services those frames and routes reference.
  Wiring w;
  if (!opts.passwdPath.empty()) w.passwdPath = opts.passwdPath;
  http::Router router;
  http::ServerOptions serverOpts = opts.server;
  LoadConnectionLimits(serverOpts);
  http::Server server(router, serverOpts);

  // Start-up runs on the first I/O context before any connection is taken.
  int status = -1;
  asio::co_spawn(server.Context(0), w.Build(cfg), [&](std::exception_ptr e, int code) {
    if (e) {
      logx::PrintTaskFailure(e, "start-up failed");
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
  signals.OnStop([&](std::string signal) { stopGracefully(signal, server, w, shutdownTimeout); });
  server.Run();
  // Run returns only once the graceful stop has stopped the contexts. The
  // process ends here: the services' sockets belong to the contexts, which
  // would be destroyed before them, and there is nothing left to flush (log
  // lines are written whole as they come).
  logx::Printf("Shutdown complete");
  std::_Exit(0);
}

}  // namespace app
