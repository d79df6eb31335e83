/*
 * Declares the struct that owns the server's connections, services and controllers, and the small
 * adapter that passes events to the WebSocket hub. The pointers start out null and are filled
 * while Build works through its steps, so a step can rely only on what an earlier step has set. A
 * step that returns anything but 0 stops start-up, and whatever comes after it stays null. Members
 * are destroyed in the reverse of their declaration order, so an object that others refer to has
 * to be declared above them.
 */
#pragma once
// Every long-lived instance of the server, built once by Build in the order
// the services depend on each other, and never replaced. The Wiring must
// outlive the HTTP server and every coroutine that runs on its contexts
// (requests, background loops): app::Run declares it before the server.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "config/config.h"
#include "config/security_config.h"
#include "controllers/auth_controller.h"
#include "controllers/backup_controller.h"
#include "controllers/file_manager_controller.h"
#include "controllers/health_controller.h"
#include "controllers/infrastructure_controller.h"
#include "controllers/nginx_runtime_controller.h"
#include "controllers/nginx_runtime_metrics_controller.h"
#include "controllers/ping_controller.h"
#include "controllers/site_controller.h"
#include "controllers/system_metrics_controller.h"
#include "controllers/traffic_controller.h"
#include "controllers/database_controller.h"
#include "controllers/ssl_controller.h"
#include "controllers/ssl_provisioning_controller.h"
#include "controllers/user_controller.h"
#include "db/postgres.h"
#include "events/event_system.h"
#include "events/job_outbox.h"
#include "events/redis_event_adapter.h"
#include "http/context.h"
#include "middleware/rate_limiter.h"
#include "redis/client.h"
#include "services/agent_service.h"
#include "services/auth_service.h"
#include "services/site_backup_service.h"
#include "services/file_manager_service.h"
#include "services/health_service.h"
#include "services/nginx_runtime_actions_service.h"
#include "services/nginx_runtime_metrics_service.h"
#include "services/nginx_runtime_service.h"
#include "services/node_service.h"
#include "services/password_service.h"
#include "services/role_service.h"
#include "services/site_service.h"
#include "services/system_metrics_service.h"
#include "services/database_service.h"
#include "services/ssl_provisioning_service.h"
#include "services/ssl_service.h"
#include "services/token_service.h"
#include "services/traffic_service.h"
#include "services/user_service.h"
#include "services/websocket_access.h"
#include "websocket/hub.h"
#include "websocket/settings.h"

namespace app {

// The event system's broadcast target: the WebSocket hub, seen through the
// events' own interface.
class HubBroadcaster final : public events::EventBroadcaster {
 public:
  // Keeps a reference and takes no ownership, so the hub must already exist here and must live
  // longer than this object.
  explicit HubBroadcaster(websocket::Hub& hub) : hub_(hub) {}
  // The type and ID views are borrowed from the caller. An implementation that needs them after
  // the call returns has to copy them.
  void BroadcastEvent(std::string_view type, std::string_view eventID, std::string_view nodeID, core::Time ts,
                      const boost::json::value& payload) override;

 private:
  websocket::Hub& hub_;
};

// The unique_ptr members rule out copying. A move would keep the pointed-to objects where they are
// but would relocate the members held by value, such as securityCfg and passwdPath, so a reference
// to one of those stays good only while the Wiring itself stays in place.
struct Wiring {
  // Builds every subsystem in order. Returns 0, or the exit status when
  // start-up must stop (the reason is logged).
  boost::asio::awaitable<int> Build(const config::Config& cfg);
  // The guards of the signed-in groups.
  http::HandlerChain protectedGuards();

  // The subsystems, in the order Build runs them; each returns 0 or the
  // exit status.
  boost::asio::awaitable<int> buildDatabase(const config::Config& cfg);
  // A step that returns a plain int cannot co_await, so it runs to its end without giving way to
  // other work. The steps that return an awaitable start only when they are awaited, so calling
  // one and dropping the result would do nothing.
  int buildAccounts();
  boost::asio::awaitable<int> buildNodes();
  boost::asio::awaitable<int> buildRedis(const config::Config& cfg);
  boost::asio::awaitable<int> buildEvents();
  boost::asio::awaitable<int> buildAgentJobs();
  // Static, so it cannot read the members, and its options do not depend on how far Build has got.
  static events::DatabaseWriterOptions trafficWriterOptions();
  int buildMetrics();
  // Takes cfg as a parameter because the Wiring keeps no copy of the configuration. The steps
  // without the parameter have only the members to work from.
  int buildHealth(const config::Config& cfg);
  int buildUsers();
  int buildSites();
  int buildNginx();
  int buildSiteData();
  int buildSiteFiles();
  int buildCertificates();
  int buildLoginRateLimit();

  // Shared rather than uniquely owned, so a holder that keeps its own pointer also keeps the
  // connection object alive. Being declared first, this pointer is released last.
  std::shared_ptr<db::Postgres> db;
  // Held by value, with zero numbers and false flags until it is loaded. Code that reads a limit
  // or a lifetime from it must therefore run after the load.
  config::SecurityConfig securityCfg;
  std::unique_ptr<services::TokenService> tokenService;
  std::unique_ptr<services::PasswordService> passwordService;
  std::unique_ptr<services::AuthService> authService;
  std::unique_ptr<services::AgentService> agentService;
  std::unique_ptr<services::NodeService> nodeService;
  std::shared_ptr<redis::Client> redisClient;
  std::unique_ptr<websocket::Hub> websocketHub;
  // Declared after websocketHub on purpose: reverse destruction removes the broadcaster first, so
  // its reference to the hub never dangles.
  std::unique_ptr<HubBroadcaster> hubBroadcaster;
  std::unique_ptr<services::WebSocketAccess> webSocketAccess;  // consulted when WS_REQUIRE_AUTH is set
  std::unique_ptr<events::EventSystem> eventSystem;
  std::unique_ptr<events::RedisEventAdapter> eventAdapter;
  std::unique_ptr<events::JobOutbox> jobOutbox;
  std::unique_ptr<services::TrafficService> trafficService;
  std::unique_ptr<services::SystemMetricsService> systemMetricsService;
  std::unique_ptr<controllers::PingController> pingController;
  std::unique_ptr<services::HealthService> healthService;
  std::unique_ptr<controllers::HealthController> healthController;
  std::unique_ptr<controllers::AuthController> authController;
  std::unique_ptr<controllers::TrafficController> trafficController;
  std::unique_ptr<controllers::SystemMetricsController> systemMetricsController;
  // Set when the Wiring is constructed, unlike the pointers around it, so it already has a value
  // before Build runs. The same holds for backupRoot and uploadSpoolDir.
  std::string passwdPath = std::string(services::kSystemPasswdPath);
  std::unique_ptr<services::UserService> userService;
  std::unique_ptr<services::RoleService> roleService;
  std::unique_ptr<services::SiteService> siteService;
  // Comes after siteService, so on shutdown the controller is gone before the service is. Keep
  // this order for the other service and controller pairs when adding fields.
  std::unique_ptr<controllers::SiteController> siteController;
  std::unique_ptr<controllers::UserController> userController;
  std::unique_ptr<controllers::InfrastructureController> infrastructureController;
  std::unique_ptr<services::NginxRuntimeService> nginxRuntimeService;
  std::unique_ptr<services::NginxRuntimeActionsService> nginxRuntimeActionsService;
  std::unique_ptr<services::NginxRuntimeMetricsService> nginxRuntimeMetricsService;
  std::unique_ptr<controllers::NginxRuntimeController> nginxRuntimeController;
  std::unique_ptr<controllers::NginxRuntimeMetricsController> nginxRuntimeMetricsController;
  std::unique_ptr<middleware::RateLimiter> rateLimiter;
  std::unique_ptr<services::DatabaseService> databaseService;
  std::unique_ptr<controllers::DatabaseController> databaseController;
  std::string backupRoot = std::string(services::kDefaultBackupRoot);
  std::unique_ptr<services::SiteBackupService> backupService;
  std::unique_ptr<controllers::SiteBackupController> backupController;
  std::string uploadSpoolDir = std::string(services::kDefaultUploadSpoolDir);
  std::unique_ptr<services::FileManagerService> fileManagerService;
  std::unique_ptr<controllers::FileManagerController> fileManagerController;
  std::unique_ptr<services::SslProvisioningService> sslProvisioningService;
  std::unique_ptr<controllers::SslProvisioningController> sslProvisioningController;
  std::unique_ptr<services::SslService> sslService;
  std::unique_ptr<controllers::SslController> sslController;
};

}  // namespace app
