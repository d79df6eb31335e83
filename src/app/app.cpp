#include "app/app.h"

#include <memory>

#include <boost/asio.hpp>

#include "app/handler.h"
#include "app/wiring.h"
#include "core/log.h"
#include "http/builtin.h"
#include "http/server.h"
#include "middleware/agent_auth.h"
#include "middleware/auth.h"
#include "middleware/cors.h"
#include "middleware/readiness.h"
#include "middleware/security_headers.h"
#include "middleware/security_logger.h"

namespace app {

namespace asio = boost::asio;

void RegisterRoutes(http::Router& r, Wiring& w) {
  using namespace controllers;
  http::Group root = r.Root();

  http::Group pub = root.Sub("/api");
  pub.GET("/ping", H<&PingController::Ping>(*w.pingController));
  pub.GET("/health", H<&HealthController::Health>(*w.healthController));
  pub.Handle(http::bhttp::verb::post, "/auth/login",
             {w.rateLimiter->Middleware(), H<&AuthController::Login>(*w.authController)});
  pub.POST("/auth/refresh", H<&AuthController::Refresh>(*w.authController));
  pub.GET("/infrastructure/status", H<&InfrastructureController::Status>(*w.infrastructureController));

  http::Group protectedGroup = root.Sub("/api", w.protectedGuards());
  protectedGroup.GET("/auth/me", H<&AuthController::Me>(*w.authController));
  protectedGroup.POST("/auth/logout", H<&AuthController::Logout>(*w.authController));
  protectedGroup.POST("/auth/logout-all", H<&AuthController::LogoutAll>(*w.authController));

  http::Group admin = protectedGroup.Sub("/admin", {middleware::RequireRoles({"system_admin"})});
  admin.GET("/users", H<&UserController::GetUsers>(*w.userController));
  admin.POST("/users", H<&UserController::CreateUser>(*w.userController));
  admin.GET("/users/:id/provisioning-task", H<&UserController::GetProvisioningTask>(*w.userController));
  admin.DELETE("/users/:id", H<&UserController::DeleteUser>(*w.userController));
  admin.POST("/infrastructure/register", H<&InfrastructureController::Register>(*w.infrastructureController));
  admin.GET("/infrastructure/nodes", H<&InfrastructureController::List>(*w.infrastructureController));
  admin.POST("/infrastructure/nodes/:id/regenerate-token",
             H<&InfrastructureController::RegenerateToken>(*w.infrastructureController));
  admin.POST("/infrastructure/nodes/:id/revoke",
             H<&InfrastructureController::RevokeToken>(*w.infrastructureController));
  admin.DELETE("/infrastructure/nodes/:id", H<&InfrastructureController::Delete>(*w.infrastructureController));

  http::Group agentGroup = root.Sub("/api/agent", {middleware::AgentAuth(*w.agentService)});
  (void)agentGroup;
}

int Run(const config::Config& cfg, uint16_t port) {
  http::Router router;
  http::Server server(router);
  Wiring w;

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

  router.Use(http::RequestLogger);
  router.Use(http::Recovery);
  router.Use(middleware::SecurityHeaders);
  router.Use(middleware::CORS(w.securityCfg.AllowedOrigins));
  router.Use(middleware::SecurityLogger);
  router.Use(middleware::RequireInfrastructure(*w.nodeService));
  router.Use(http::Recovery);
  RegisterRoutes(router, w);

  if (auto st = server.Listen("", port); !st) {
    logx::Printf("{}", st.error().text);
    return 1;
  }
  server.Run();
  return 0;
}

}  // namespace app
