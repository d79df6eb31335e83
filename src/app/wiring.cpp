#include "app/wiring.h"

#include "core/log.h"
#include "middleware/auth.h"

namespace app {

namespace {

redis::Options redisOptions(const config::RedisConfig& r) {
  redis::Options o;
  o.host = r.Host;
  o.port = r.Port;
  o.password = r.Password;
  o.db = r.DB;
  o.pool_size = r.PoolSize;
  o.min_idle_conns = r.MinIdleConns;
  o.max_retries = r.MaxRetries;
  o.dial_timeout = r.DialTimeout;
  o.read_timeout = r.ReadTimeout;
  o.write_timeout = r.WriteTimeout;
  o.pool_timeout = r.PoolTimeout;
  o.idle_timeout = r.IdleTimeout;
  return o;
}

}  // namespace

http::HandlerChain Wiring::protectedGuards() { return {middleware::AuthRequired(*tokenService, *roleService)}; }

boost::asio::awaitable<int> Wiring::Build(const config::Config& cfg) {
  // 1. the PostgreSQL pool (no connection is opened yet)
  auto pg = db::Postgres::NewPostgres(cfg.Database.URL);
  if (!pg) {
    logx::Printf("{}", pg.error().text);
    co_return 1;
  }
  db = std::move(*pg);

  // 2. accounts without a role get the role 'user'; failures are ignored
  (void)co_await db->pool().Exec(
      "UPDATE user_account SET role_id = (SELECT id FROM role WHERE name = 'user' LIMIT 1) "
      "WHERE role_id IS NULL AND deleted_at IS NULL");

  // 3. security settings
  securityCfg = config::LoadSecurityConfig();
  if (securityCfg.JWTSecret.empty()) {
    logx::Printf("JWT_SECRET environment variable is required");
    co_return 1;
  }

  // 4. tokens: the RSA key of refresh tokens is made here, in memory
  auto tokens = services::TokenService::NewTokenService(
      securityCfg.JWTSecret, securityCfg.TokenIssuer, securityCfg.JWTAccessExpiry,
      securityCfg.JWTRefreshExpiry);
  if (!tokens) {
    logx::Printf("{}", tokens.error().text);
    co_return 1;
  }
  tokenService = std::move(*tokens);

  // 5-6. passwords (default Argon2id settings) and sign-in
  passwordService = std::make_unique<services::PasswordService>(services::PasswordConfig{});
  authService = std::make_unique<services::AuthService>(db, *tokenService, *passwordService, securityCfg);

  // 7-9. agent credentials and the server node
  agentService = std::make_unique<services::AgentService>();
  nodeService = std::make_unique<services::NodeService>(db, *agentService);
  if (auto st = co_await nodeService->LoadNodesIntoAgentService(); !st)
    logx::Stdout(fmt::format("Warning: failed to load nodes from database: {}\n", st.error().text));

  // 10. Redis: unreachable at start ends the process
  redisClient = redis::Client::Create(redisOptions(cfg.Redis));
  if (auto pong = co_await redisClient->Command("PING"); !pong) {
    logx::Printf("Failed to connect to Redis: {}", pong.error().text);
    co_return 1;
  }
  logx::Printf("Redis connected: {} (Pool: {})", redisClient->Addr(), cfg.Redis.PoolSize);

  // 13. the agent job store: an empty config, so every default applies
  eventAdapter = events::NewRedisEventAdapter(redisClient, events::RedisEventConfig{});

  // 16-18. ping and health
  pingController = std::make_unique<controllers::PingController>();
  auto health = services::HealthService::NewHealthService(cfg);
  if (!health) {
    logx::Printf("{}", health.error().text);
    co_return 1;
  }
  healthService = std::move(*health);
  healthController = std::make_unique<controllers::HealthController>(*healthService);
  authController = std::make_unique<controllers::AuthController>(*authService);

  // 20. user administration
  userService = std::make_unique<services::UserService>(db->pool(), *eventAdapter, *passwordService);

  // 21. the caller's role, read by the guards
  roleService = std::make_unique<services::RoleService>(db->pool());

  // 22. users and infrastructure
  userController = std::make_unique<controllers::UserController>(*userService);
  infrastructureController = std::make_unique<controllers::InfrastructureController>(*nodeService);

  // 30. login rate limit: 5 tokens per second, burst 10
  rateLimiter = std::make_unique<middleware::RateLimiter>(5.0, 10);
  co_return 0;
}

}  // namespace app
