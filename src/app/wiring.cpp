#include "app/wiring.h"

#include <filesystem>

#include <charconv>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>

#include "config/env.h"
#include "core/log.h"
#include "middleware/auth.h"

namespace app {

void HubBroadcaster::BroadcastEvent(std::string_view type, std::string_view eventID, std::string_view nodeID,
                                    core::Time ts, const boost::json::value& payload) {
  hub_.BroadcastEvent(type, eventID, nodeID, ts, payload);
}

http::HandlerChain Wiring::protectedGuards() { return {middleware::AuthRequired(*tokenService, *roleService)}; }

boost::asio::awaitable<int> Wiring::Build(const config::Config& cfg) {
  if (int st = co_await buildDatabase(cfg); st != 0) co_return st;
  if (int st = buildAccounts(); st != 0) co_return st;
  if (int st = co_await buildNodes(); st != 0) co_return st;
  if (int st = co_await buildRedis(cfg); st != 0) co_return st;
  if (int st = co_await buildEvents(); st != 0) co_return st;
  if (int st = co_await buildAgentJobs(); st != 0) co_return st;
  if (int st = buildMetrics(); st != 0) co_return st;
  if (int st = buildHealth(cfg); st != 0) co_return st;
  if (int st = buildUsers(); st != 0) co_return st;
  if (int st = buildSites(); st != 0) co_return st;
  if (int st = buildNginx(); st != 0) co_return st;
  if (int st = buildSiteData(); st != 0) co_return st;
  if (int st = buildSiteFiles(); st != 0) co_return st;
  if (int st = buildCertificates(); st != 0) co_return st;
  if (int st = buildLoginRateLimit(); st != 0) co_return st;
  // Once everything stands: the hourly removal of old login audit rows.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, authService->RunLoginAuditRetention(),
                        [](std::exception_ptr e) { logx::PrintTaskFailure(e, "login audit retention stopped"); });
  // And the relay of agent jobs: it first hands over what an earlier run
  // left in the outbox.
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, jobOutbox->Run(),
                        [](std::exception_ptr e) { logx::PrintTaskFailure(e, "agent job relay stopped"); });
  co_return 0;
}

// The PostgreSQL pool (no connection is opened yet) and the start-up
// repair: accounts without a role get the role 'user'; failures are ignored.
boost::asio::awaitable<int> Wiring::buildDatabase(const config::Config& cfg) {
  auto pg = db::Postgres::NewPostgres(cfg.Database.URL);
  if (!pg) {
    logx::Printf("{}", pg.error().text);
    co_return 1;
  }
  db = std::move(*pg);
  (void)co_await db->pool().Exec(
      "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user' LIMIT 1) "
      "WHERE role_id IS NULL AND deleted_at IS NULL");
  co_return 0;
}

// Security settings, tokens (the RSA key of refresh tokens is made
// here, in memory), passwords (default Argon2id settings) and sign-in.
int Wiring::buildAccounts() {
  securityCfg = config::LoadSecurityConfig();
  if (securityCfg.JWTSecret.empty()) {
    logx::Printf("JWT_SECRET environment variable is required");
    return 1;
  }
  auto tokens = services::TokenService::NewTokenService(
      securityCfg.JWTSecret, securityCfg.TokenIssuer, securityCfg.JWTAccessExpiry,
      securityCfg.JWTRefreshExpiry);
  if (!tokens) {
    logx::Printf("{}", tokens.error().text);
    return 1;
  }
  tokenService = std::move(*tokens);
  passwordService = std::make_unique<services::PasswordService>(services::PasswordConfig{});
  authService = std::make_unique<services::AuthService>(db, *tokenService, *passwordService, securityCfg);
  return 0;
}

// Agent credentials and the server node; a database that cannot be
// read leaves the credential table empty, with a warning.
boost::asio::awaitable<int> Wiring::buildNodes() {
  agentService = std::make_unique<services::AgentService>();
  nodeService = std::make_unique<services::NodeService>(db, *agentService);
  if (auto st = co_await nodeService->LoadNodesIntoAgentService(); !st)
    logx::Stdoutf("Warning: failed to load nodes from database: {}\n", st.error().text);
  co_return 0;
}

// Redis: unreachable at start ends the process.
boost::asio::awaitable<int> Wiring::buildRedis(const config::Config& cfg) {
  // Redis carries the root agent's jobs and holds their secrets for a day:
  // whoever reaches an open one can read them and queue work for the agent.
  if (cfg.Redis.Password.empty())
    logx::Stdoutf("Warning: REDIS_PASSWORD is empty: anyone who reaches Redis can read the agent's jobs "
                  "and queue new ones; set a password in Redis (requirepass) and in the configuration file\n");
  // The [redis] values as configured, max_retries too (host and port only
  // where set; an empty one dials the local default either way).
  redisClient = redis::Client::Create(redis::FromConfig(cfg.Redis));
  if (auto pong = co_await redisClient->Command("PING"); !pong) {
    logx::Printf("Failed to connect to Redis: {}", pong.error().text);
    co_return 1;
  }
  logx::Printf("Redis connected: {} (Pool: {})", redisClient->Addr(), cfg.Redis.PoolSize);
  co_return 0;
}

// TRAFFIC_PENDING_MAX: traffic rows held while PostgreSQL is unreachable.
// A value that is not a whole number keeps the default, with a line
// saying so.
events::DatabaseWriterOptions Wiring::trafficWriterOptions() {
  events::DatabaseWriterOptions opts;
  if (auto v = config::GetEnv("TRAFFIC_PENDING_MAX")) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec == std::errc{} && p == v->data() + v->size()) {
      opts.pendingMax = n;
    } else {
      logx::Printf("TRAFFIC_PENDING_MAX is not a whole number; keeping {}", opts.pendingMax);
    }
  }
  return opts;
}

// The WebSocket hub with its dispatch loop, and the event system
// with its 4 workers; both run on the start-up context for good.
boost::asio::awaitable<int> Wiring::buildEvents() {
  auto ex = co_await boost::asio::this_coro::executor;
  websocket::HubOptions hubOpts;
  hubOpts.allowedOrigins = securityCfg.AllowedOrigins;
  auto wsSettings = websocket::LoadWebSocketSettings();
  hubOpts.maxClients = wsSettings.MaxClients;
  if (wsSettings.RequireAuth) {
    // The role lookup is built later; upgrades only come once Build is done.
    hubOpts.authorize = [this](http::Context& c) { return webSocketAccess->Allowed(c); };
  }
  websocketHub = std::make_unique<websocket::Hub>(ex, std::move(hubOpts));
  boost::asio::co_spawn(ex, websocketHub->Run(),
                        [](std::exception_ptr e) { logx::PrintTaskFailure(e, "WebSocket hub stopped"); });
  hubBroadcaster = std::make_unique<HubBroadcaster>(*websocketHub);
  eventSystem =
      events::NewEventSystem(ex, redisClient, db->SharedPool(), hubBroadcaster.get(), trafficWriterOptions());
  eventSystem->Start(4, ex);
  co_return 0;
}

// The agent job store (an empty config, so every default applies) and the
// outbox in front of it, through which every service queues its jobs.
boost::asio::awaitable<int> Wiring::buildAgentJobs() {
  eventAdapter = events::NewRedisEventAdapter(redisClient, events::RedisEventConfig{});
  jobOutbox = std::make_unique<events::JobOutbox>(co_await boost::asio::this_coro::executor, db->SharedPool(),
                                                  *eventAdapter);
  co_return 0;
}

// The agent's traffic and system reports; a system report
// also marks the node's heartbeat.
int Wiring::buildMetrics() {
  trafficService = std::make_unique<services::TrafficService>(*eventSystem);
  systemMetricsService = std::make_unique<services::SystemMetricsService>(redisClient, *eventSystem);
  trafficController = std::make_unique<controllers::TrafficController>(*trafficService);
  systemMetricsController =
      std::make_unique<controllers::SystemMetricsController>(*systemMetricsService, *nodeService);
  return 0;
}

// Ping, health (with its own pool) and the sign-in routes.
int Wiring::buildHealth(const config::Config& cfg) {
  pingController = std::make_unique<controllers::PingController>();
  auto health = services::HealthService::NewHealthService(cfg);
  if (!health) {
    logx::Printf("{}", health.error().text);
    return 1;
  }
  healthService = std::move(*health);
  healthController = std::make_unique<controllers::HealthController>(*healthService);
  authController = std::make_unique<controllers::AuthController>(*authService);
  return 0;
}

// User administration, the caller's role as the guards read it, and
// the user and infrastructure routes.
int Wiring::buildUsers() {
  userService =
      std::make_unique<services::UserService>(db->pool(), *jobOutbox, *passwordService, passwdPath);
  roleService = std::make_unique<services::RoleService>(db->pool());
  webSocketAccess = std::make_unique<services::WebSocketAccess>(*tokenService, *roleService, db);
  userController = std::make_unique<controllers::UserController>(*userService);
  infrastructureController = std::make_unique<controllers::InfrastructureController>(*nodeService);
  return 0;
}

// Sites: every site-scoped feature resolves its site through this service.
int Wiring::buildSites() {
  siteService = std::make_unique<services::SiteService>(db->pool(), *jobOutbox);
  siteController = std::make_unique<controllers::SiteController>(*siteService);
  return 0;
}

// The nginx runtime: the registry, its actions (agent jobs) and the live
// snapshot the agent posts.
int Wiring::buildNginx() {
  nginxRuntimeService = std::make_unique<services::NginxRuntimeService>(db->pool());
  nginxRuntimeActionsService = std::make_unique<services::NginxRuntimeActionsService>(*jobOutbox);
  nginxRuntimeMetricsService = std::make_unique<services::NginxRuntimeMetricsService>(redisClient, *eventSystem);
  nginxRuntimeController = std::make_unique<controllers::NginxRuntimeController>(
      *nginxRuntimeService, *nginxRuntimeActionsService, *nginxRuntimeMetricsService);
  nginxRuntimeMetricsController =
      std::make_unique<controllers::NginxRuntimeMetricsController>(*nginxRuntimeMetricsService, *nodeService);
  return 0;
}

// Site databases and backups, on top of the site lookups.
int Wiring::buildSiteData() {
  // The agent writes archives below the backup root; an operator whose agent
  // uses another folder (and the tests) name it in quelmarin_BACKUP_ROOT.
  if (auto root = config::GetEnv("quelmarin_BACKUP_ROOT")) backupRoot = *root;
  databaseService = std::make_unique<services::DatabaseService>(db->pool(), *jobOutbox);
  databaseController = std::make_unique<controllers::DatabaseController>(*databaseService, *siteService);
  backupService =
      std::make_unique<services::SiteBackupService>(db->pool(), *jobOutbox, *siteService, backupRoot);
  backupController = std::make_unique<controllers::SiteBackupController>(*backupService);
  return 0;
}

// The file manager, its uploads and archives. The agent takes uploads from
// the spool folder; an operator whose agent looks elsewhere (and the tests)
// name it in quelmarin_UPLOAD_SPOOL_DIR.
int Wiring::buildSiteFiles() {
  if (auto dir = config::GetEnv("quelmarin_UPLOAD_SPOOL_DIR"))
    uploadSpoolDir = std::filesystem::absolute(*dir).lexically_normal().string();  // jobs carry absolute paths
  fileManagerService =
      std::make_unique<services::FileManagerService>(*siteService, *jobOutbox, uploadSpoolDir,
                                                     securityCfg.FileExtractMaxBytes);
  fileManagerController = std::make_unique<controllers::FileManagerController>(*fileManagerService);
  return 0;
}

// TLS certificates and their provisioning tasks. The certificate service
// keeps a provisioning service of its own over the same pool.
int Wiring::buildCertificates() {
  sslProvisioningService = std::make_unique<services::SslProvisioningService>(db->pool());
  sslProvisioningController =
      std::make_unique<controllers::SslProvisioningController>(*sslProvisioningService, *siteService);
  sslService = std::make_unique<services::SslService>(db->pool(), *jobOutbox, *siteService);
  sslController = std::make_unique<controllers::SslController>(*sslService, *siteService);
  return 0;
}

// The login rate limit: 5 tokens per second, burst 10.
int Wiring::buildLoginRateLimit() {
  rateLimiter = std::make_unique<middleware::RateLimiter>(5.0, 10);
  return 0;
}

}  // namespace app
