#include "app/routes.h"

#include "app/handler.h"
#include "http/recovery.h"
#include "http/request_log.h"
#include "middleware/agent_auth.h"
#include "middleware/auth.h"
#include "middleware/cors.h"
#include "middleware/readiness.h"
#include "middleware/security_headers.h"
#include "middleware/security_logger.h"

namespace app {

std::vector<Route> Routes(Wiring& w) {
  using namespace controllers;
  using enum Guard;
  constexpr auto GET = http::bhttp::verb::get;
  constexpr auto POST = http::bhttp::verb::post;
  constexpr auto HEAD = http::bhttp::verb::head;
  constexpr auto PUT = http::bhttp::verb::put;
  constexpr auto DELETE = http::bhttp::verb::delete_;

  auto& ping = *w.pingController;
  auto& health = *w.healthController;
  auto& auth = *w.authController;
  auto& users = *w.userController;
  auto& infra = *w.infrastructureController;
  auto& sites = *w.siteController;
  auto& nginx = *w.nginxRuntimeController;
  auto& nginxMetrics = *w.nginxRuntimeMetricsController;
  auto& traffic = *w.trafficController;
  auto& system = *w.systemMetricsController;
  auto& hub = *w.websocketHub;
  auto& databases = *w.databaseController;
  auto& backups = *w.backupController;
  auto& files = *w.fileManagerController;
  auto& ssl = *w.sslController;
  auto& sslTasks = *w.sslProvisioningController;
  auto loginLimit = w.rateLimiter->Middleware();

  // clang-format off
  return {
    // group     method  path                                            handlers
    {Public,     GET,    "/ping",                                        {H<&PingController::Ping>(ping)}},
    {Public,     GET,    "/health",                                      {H<&HealthController::Health>(health)}},
    {Public,     POST,   "/auth/login",                                  {loginLimit, H<&AuthController::Login>(auth)}},
    {Public,     POST,   "/auth/refresh",                                {H<&AuthController::Refresh>(auth)}},
    {Public,     GET,    "/infrastructure/status",                       {H<&InfrastructureController::Status>(infra)}},

    {Protected,  GET,    "/auth/me",                                     {H<&AuthController::Me>(auth)}},
    {Protected,  POST,   "/auth/logout",                                 {H<&AuthController::Logout>(auth)}},
    {Protected,  POST,   "/auth/logout-all",                             {H<&AuthController::LogoutAll>(auth)}},
    {Protected,  GET,    "/sites",                                       {H<&SiteController::ListUserSites>(sites)}},
    {Protected,  GET,    "/sites/:id",                                   {H<&SiteController::GetUserSite>(sites)}},
    {Protected,  GET,    "/sites/:id/nginx-vhost",                       {H<&SiteController::GetUserSiteNginxVhostConfig>(sites)}},
    {Protected,  GET,    "/sites/:id/logs",                              {H<&SiteController::GetUserSiteLogs>(sites)}},
    {Protected,  DELETE, "/sites/:id",                                   {H<&SiteController::DeleteUserSite>(sites)}},
    {Protected,  POST,   "/sites/:id/config",                            {H<&SiteController::ConfigureUserSite>(sites)}},
    {Protected,  POST,   "/sites/:id/repair",                            {H<&SiteController::RepairUserSite>(sites)}},
    {Protected,  GET,    "/sites/:id/backups",                           {H<&SiteBackupController::List>(backups)}},
    {Protected,  POST,   "/sites/:id/backups",                           {H<&SiteBackupController::Create>(backups)}},
    {Protected,  GET,    "/sites/:id/backups/:backup_id",                {H<&SiteBackupController::Get>(backups)}},
    {Protected,  GET,    "/sites/:id/backups/:backup_id/download",       {H<&SiteBackupController::Download>(backups)}},
    {Protected,  HEAD,   "/sites/:id/backups/:backup_id/download",       {H<&SiteBackupController::Download>(backups)}},
    {Protected,  GET,    "/sites/:id/files/stats",                       {H<&FileManagerController::StorageStats>(files)}},
    {Protected,  GET,    "/sites/:id/files",                             {H<&FileManagerController::List>(files)}},
    {Protected,  GET,    "/sites/:id/files/download",                    {H<&FileManagerController::Download>(files)}},
    {Protected,  POST,   "/sites/:id/files/mkdir",                       {H<&FileManagerController::Mkdir>(files)}},
    {Protected,  POST,   "/sites/:id/files/rename",                      {H<&FileManagerController::Rename>(files)}},
    {Protected,  DELETE, "/sites/:id/files",                             {H<&FileManagerController::Delete>(files)}},
    {Protected,  POST,   "/sites/:id/files/extract",                     {H<&FileManagerController::Extract>(files)}},
    {Protected,  POST,   "/sites/:id/files/upload",                      {H<&FileManagerController::Upload>(files)}},
    {Protected,  POST,   "/sites/:id/files/archive",                     {H<&FileManagerController::Archive>(files)}},
    {Protected,  GET,    "/sites/:id/databases",                         {H<&DatabaseController::ListUserSiteDatabases>(databases)}},
    {Protected,  POST,   "/sites/:id/databases",                         {H<&DatabaseController::CreateUserSiteDatabase>(databases)}},
    {Protected,  DELETE, "/sites/:id/databases/:database_id",            {H<&DatabaseController::DeleteUserSiteDatabase>(databases)}},
    {Protected,  POST,   "/sites/:id/database-users",                    {H<&DatabaseController::CreateUserSiteDatabaseUser>(databases)}},
    {Protected,  PUT,    "/sites/:id/database-users/:user_id/password",  {H<&DatabaseController::SetUserSiteDatabaseUserPassword>(databases)}},
    {Protected,  DELETE, "/sites/:id/database-users/:user_id",           {H<&DatabaseController::DeleteUserSiteDatabaseUser>(databases)}},
    {Protected,  POST,   "/sites/:id/database-grants",                   {H<&DatabaseController::AssignUserSiteDatabaseUser>(databases)}},

    {Admin,      GET,    "/users",                                       {H<&UserController::GetUsers>(users)}},
    {Admin,      POST,   "/users",                                       {H<&UserController::CreateUser>(users)}},
    {Admin,      GET,    "/users/:id/provisioning-task",                 {H<&UserController::GetProvisioningTask>(users)}},
    {Admin,      DELETE, "/users/:id",                                   {H<&UserController::DeleteUser>(users)}},
    {Admin,      POST,   "/infrastructure/register",                     {H<&InfrastructureController::Register>(infra)}},
    {Admin,      GET,    "/infrastructure/nodes",                        {H<&InfrastructureController::List>(infra)}},
    {Admin,      POST,   "/infrastructure/nodes/:id/regenerate-token",   {H<&InfrastructureController::RegenerateToken>(infra)}},
    {Admin,      POST,   "/infrastructure/nodes/:id/revoke",             {H<&InfrastructureController::RevokeToken>(infra)}},
    {Admin,      DELETE, "/infrastructure/nodes/:id",                    {H<&InfrastructureController::Delete>(infra)}},
    {Admin,      GET,    "/sites",                                       {H<&SiteController::ListAllSites>(sites)}},
    {Admin,      GET,    "/sites/:id",                                   {H<&SiteController::GetSite>(sites)}},
    {Admin,      GET,    "/sites/:id/nginx-vhost",                       {H<&SiteController::GetSiteNginxVhostConfig>(sites)}},
    {Admin,      GET,    "/sites/:id/logs",                              {H<&SiteController::GetSiteLogs>(sites)}},
    {Admin,      POST,   "/sites",                                       {H<&SiteController::CreateSite>(sites)}},
    {Admin,      PUT,    "/sites/:id",                                   {H<&SiteController::UpdateSite>(sites)}},
    {Admin,      DELETE, "/sites/:id",                                   {H<&SiteController::DeleteSite>(sites)}},
    {Admin,      POST,   "/sites/:id/suspend",                           {H<&SiteController::SuspendSite>(sites)}},
    {Admin,      POST,   "/sites/:id/unsuspend",                         {H<&SiteController::UnsuspendSite>(sites)}},
    {Admin,      POST,   "/sites/:id/config",                            {H<&SiteController::ConfigureSite>(sites)}},
    {Admin,      POST,   "/sites/:id/repair",                            {H<&SiteController::RepairSite>(sites)}},
    {Admin,      GET,    "/nginx-runtime",                               {H<&NginxRuntimeController::GetCurrentNginxRuntime>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes",                              {H<&NginxRuntimeController::ListNginxRuntimes>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id",                          {H<&NginxRuntimeController::GetNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes",                              {H<&NginxRuntimeController::CreateNginxRuntime>(nginx)}},
    {Admin,      PUT,    "/nginx-runtimes/:id",                          {H<&NginxRuntimeController::UpdateNginxRuntime>(nginx)}},
    {Admin,      DELETE, "/nginx-runtimes/:id",                          {H<&NginxRuntimeController::DeleteNginxRuntime>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/metrics",                  {H<&NginxRuntimeController::GetNginxRuntimeMetrics>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/worker-count",             {H<&NginxRuntimeController::GetNginxRuntimeWorkerCount>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/backups",                  {H<&NginxRuntimeController::GetNginxRuntimeBackups>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/reload-events",            {H<&NginxRuntimeController::GetNginxRuntimeReloadEvents>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/managed-sites",            {H<&NginxRuntimeController::GetNginxRuntimeManagedSites>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/reload",                   {H<&NginxRuntimeController::ReloadNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/restart",                  {H<&NginxRuntimeController::RestartNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/validate",                 {H<&NginxRuntimeController::ValidateNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/backup",                   {H<&NginxRuntimeController::BackupNginxRuntime>(nginx)}},

    {Agent,      POST,   "/metrics/nginx-runtime",                       {H<&NginxRuntimeMetricsController::Collect>(nginxMetrics)}},

    {Agent,      POST,   "/metrics/traffic",                             {H<&TrafficController::Collect>(traffic)}},
    {Agent,      POST,   "/metrics/system",                              {H<&SystemMetricsController::Collect>(system)}},
    {Admin,      GET,    "/sites/:id/backups",                           {H<&SiteBackupController::List>(backups)}},
    {Admin,      POST,   "/sites/:id/backups",                           {H<&SiteBackupController::Create>(backups)}},
    {Admin,      GET,    "/sites/:id/backups/:backup_id",                {H<&SiteBackupController::Get>(backups)}},
    {Admin,      GET,    "/sites/:id/backups/:backup_id/download",       {H<&SiteBackupController::Download>(backups)}},
    {Admin,      HEAD,   "/sites/:id/backups/:backup_id/download",       {H<&SiteBackupController::Download>(backups)}},
    {Admin,      GET,    "/sites/:id/databases",                         {H<&DatabaseController::ListSiteDatabases>(databases)}},
    {Admin,      POST,   "/sites/:id/databases",                         {H<&DatabaseController::CreateSiteDatabase>(databases)}},
    {Admin,      DELETE, "/sites/:id/databases/:database_id",            {H<&DatabaseController::DeleteSiteDatabase>(databases)}},
    {Admin,      POST,   "/sites/:id/database-users",                    {H<&DatabaseController::CreateSiteDatabaseUser>(databases)}},
    {Admin,      PUT,    "/sites/:id/database-users/:user_id/password",  {H<&DatabaseController::SetSiteDatabaseUserPassword>(databases)}},
    {Admin,      DELETE, "/sites/:id/database-users/:user_id",           {H<&DatabaseController::DeleteSiteDatabaseUser>(databases)}},
    {Admin,      POST,   "/sites/:id/database-grants",                   {H<&DatabaseController::AssignSiteDatabaseUser>(databases)}},

    {Protected,  POST,   "/sites/:id/ssl/issue",                         {H<&SslController::RequestUserSiteSslIssue>(ssl)}},
    {Protected,  POST,   "/sites/:id/ssl/upload",                        {H<&SslController::UploadUserSiteSsl>(ssl)}},
    {Protected,  GET,    "/sites/:id/ssl",                               {H<&SslController::ListUserSiteSslCertificates>(ssl)}},
    {Protected,  GET,    "/sites/:id/ssl/provisioning-tasks",            {H<&SslProvisioningController::GetUserSiteProvisioningTasks>(sslTasks)}},
    {Protected,  GET,    "/sites/:id/ssl/provisioning-task/latest",      {H<&SslProvisioningController::GetUserSiteLatestProvisioningTask>(sslTasks)}},
    {Protected,  GET,    "/ssl/provisioning-tasks/:task_id",             {H<&SslProvisioningController::GetUserProvisioningTask>(sslTasks)}},
    {Admin,      POST,   "/sites/:id/ssl/issue",                         {H<&SslController::RequestSiteSslIssue>(ssl)}},
    {Admin,      POST,   "/sites/:id/ssl/upload",                        {H<&SslController::UploadSiteSsl>(ssl)}},
    {Admin,      GET,    "/sites/:id/ssl",                               {H<&SslController::ListSiteSslCertificates>(ssl)}},
    {Admin,      GET,    "/sites/:id/ssl/provisioning-tasks",            {H<&SslProvisioningController::GetSiteProvisioningTasks>(sslTasks)}},
    {Admin,      GET,    "/sites/:id/ssl/provisioning-task/latest",      {H<&SslProvisioningController::GetSiteLatestProvisioningTask>(sslTasks)}},
    {Admin,      GET,    "/ssl/provisioning-tasks/:task_id",             {H<&SslProvisioningController::GetProvisioningTask>(sslTasks)}},

    {Engine,     GET,    "/ws",                                          {H<&websocket::Hub::HandleConnection>(hub)}},
  };
  // clang-format on
}

void SetupRouter(http::Router& r, Wiring& w) {
  // The global chain, in the order a request passes it.
  r.Use(http::RequestLogger);
  r.Use(http::Recovery);
  r.Use(middleware::SecurityHeaders);
  r.Use(middleware::CORS(w.securityCfg.AllowedOrigins));
  r.Use(middleware::SecurityLogger);
  r.Use(middleware::RequireInfrastructure(*w.nodeService));
  r.Use(http::Recovery);

  http::Group root = r.Root();
  http::Group pub = root.Sub("/api");
  http::Group signedIn = root.Sub("/api", w.protectedGuards());
  http::Group admin = signedIn.Sub("/admin", {middleware::RequireRoles({"system_admin"})});
  http::Group agent = root.Sub("/api/agent", {middleware::AgentAuth(*w.agentService)});

  auto groupOf = [&](Guard g) -> const http::Group& {
    switch (g) {
      case Guard::Public: return pub;
      case Guard::Protected: return signedIn;
      case Guard::Admin: return admin;
      case Guard::Agent: return agent;
      case Guard::Engine: break;
    }
    return root;
  };
  for (auto& route : Routes(w)) groupOf(route.group).Handle(route.method, route.path, std::move(route.handlers));
}

}  // namespace app
