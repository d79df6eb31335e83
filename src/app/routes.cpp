/*
 * Holds the HTTP surface as one table and turns it into registrations on the router. Routes takes
 * the controllers out of Wiring and returns rows of group, verb, relative path and handler chain,
 * without touching a router. SetupRouter installs the global chain, makes one router group for
 * each Guard value and hands each row to the group it names, which supplies the prefix and the
 * guards. Both dereference pointers that Wiring::Build fills, so Build must have returned 0 first.
 * The handlers keep references into Wiring, which must therefore outlive the router.
 */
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

// Builds a fresh table on each call and has no side effect on the router. The rows of one group
// are not contiguous: Admin rows for backups, databases and certificates come after the Agent
// rows, so look through the whole table before adding or removing a path. Under the same path, the
// Protected and the Admin row are two separate routes, since the prefixes differ.
std::vector<Route> Routes(Wiring& w) {
  using namespace controllers;
  using enum Guard;
  constexpr auto GET = http::bhttp::verb::get;
  constexpr auto POST = http::bhttp::verb::post;
  // Used by the two backup download rows alone, which bind HEAD to the same Download method as
  // GET; the method has to cope with both verbs.
  constexpr auto HEAD = http::bhttp::verb::head;
  constexpr auto PUT = http::bhttp::verb::put;
  // The verb ends in an underscore because delete is a C++ keyword.
  constexpr auto DELETE = http::bhttp::verb::delete_;

  // These references only keep the rows short. Call captures the controller behind the reference,
  // not the local name, so the handlers stay valid after Routes returns. Resetting one of these
  // pointers in Wiring later would leave its handlers pointing at a destroyed object.
  auto& ping = *w.pingController;
  auto& health = *w.healthController;
  // Spans two groups: Login and Refresh are Public, as their callers may hold no valid access
  // token, while Me, Logout and LogoutAll sit behind the sign-in guard.
  auto& auth = *w.authController;
  auto& users = *w.userController;
  auto& infra = *w.infrastructureController;
  // Protected rows bind the methods with "UserSite" in their names, Admin rows the others. Both
  // kinds have the same signature, so the compiler accepts a row that binds the wrong one; check
  // the pair by eye. Creating, updating, suspending and unsuspending exist for Admin only.
  auto& sites = *w.siteController;
  auto& nginx = *w.nginxRuntimeController;
  // The agent posts its snapshot through this controller, and admins read metrics through the one
  // above; Wiring::buildNginx gives both the same metrics service.
  auto& nginxMetrics = *w.nginxRuntimeMetricsController;
  auto& traffic = *w.trafficController;
  auto& system = *w.systemMetricsController;
  // The /ws row is in the Engine group, which adds no guard of its own. Where the settings require
  // sign-in, the check is the authorize callback that Wiring::buildEvents hands to the hub.
  auto& hub = *w.websocketHub;
  // "User" has two meanings in these method names: before "Site" it marks the Protected variant,
  // at the end it means a database user. DeleteUserSiteDatabaseUser is thus the Protected way to
  // delete a database user, and :user_id in those paths names that database user, not an account.
  auto& databases = *w.databaseController;
  // Unlike the site rows, the Protected and Admin backup rows bind the very same four methods. The
  // table passes no hint of the group, so whatever differs between the two callers has to be
  // worked out from the request.
  auto& backups = *w.backupController;
  // Bound in Protected rows only; there is no file manager below /api/admin.
  auto& files = *w.fileManagerController;
  auto& ssl = *w.sslController;
  // The rows for a single task carry :task_id but no site id, so the path alone does not tell the
  // handler which site the task belongs to.
  auto& sslTasks = *w.sslProvisioningController;
  // Goes before Login in that row's chain, so it runs ahead of the password check; no other row
  // uses it. At the 5 tokens per second set in Wiring::buildLoginRateLimit, a used token is back
  // after 200 ms.
  auto loginLimit = w.rateLimiter->Middleware();

  // clang-format off
  return {
    // group     method  path                                            handlers
    {Public,     GET,    "/ping",                                        {Call<&PingController::Ping>(ping)}},
    {Public,     GET,    "/health",                                      {Call<&HealthController::Health>(health)}},
    {Public,     POST,   "/auth/login",                                  {loginLimit, Call<&AuthController::Login>(auth)}},
    {Public,     POST,   "/auth/refresh",                                {Call<&AuthController::Refresh>(auth)}},
    {Public,     GET,    "/infrastructure/status",                       {Call<&InfrastructureController::Status>(infra)}},

    {Protected,  GET,    "/auth/me",                                     {Call<&AuthController::Me>(auth)}},
    {Protected,  POST,   "/auth/logout",                                 {Call<&AuthController::Logout>(auth)}},
    {Protected,  POST,   "/auth/logout-all",                             {Call<&AuthController::LogoutAll>(auth)}},
    {Protected,  GET,    "/sites",                                       {Call<&SiteController::ListUserSites>(sites)}},
    {Protected,  GET,    "/sites/:id",                                   {Call<&SiteController::GetUserSite>(sites)}},
    {Protected,  GET,    "/sites/:id/nginx-vhost",                       {Call<&SiteController::GetUserSiteNginxVhostConfig>(sites)}},
    {Protected,  GET,    "/sites/:id/logs",                              {Call<&SiteController::GetUserSiteLogs>(sites)}},
    {Protected,  DELETE, "/sites/:id",                                   {Call<&SiteController::DeleteUserSite>(sites)}},
    {Protected,  POST,   "/sites/:id/config",                            {Call<&SiteController::ConfigureUserSite>(sites)}},
    {Protected,  POST,   "/sites/:id/repair",                            {Call<&SiteController::RepairUserSite>(sites)}},
    {Protected,  GET,    "/sites/:id/backups",                           {Call<&SiteBackupController::List>(backups)}},
    {Protected,  POST,   "/sites/:id/backups",                           {Call<&SiteBackupController::Create>(backups)}},
    {Protected,  GET,    "/sites/:id/backups/:backup_id",                {Call<&SiteBackupController::Get>(backups)}},
    {Protected,  GET,    "/sites/:id/backups/:backup_id/download",       {Call<&SiteBackupController::Download>(backups)}},
    {Protected,  HEAD,   "/sites/:id/backups/:backup_id/download",       {Call<&SiteBackupController::Download>(backups)}},
    {Protected,  GET,    "/sites/:id/files/stats",                       {Call<&FileManagerController::StorageStats>(files)}},
    {Protected,  GET,    "/sites/:id/files",                             {Call<&FileManagerController::List>(files)}},
    {Protected,  GET,    "/sites/:id/files/download",                    {Call<&FileManagerController::Download>(files)}},
    {Protected,  POST,   "/sites/:id/files/mkdir",                       {Call<&FileManagerController::Mkdir>(files)}},
    {Protected,  POST,   "/sites/:id/files/rename",                      {Call<&FileManagerController::Rename>(files)}},
    {Protected,  DELETE, "/sites/:id/files",                             {Call<&FileManagerController::Delete>(files)}},
    {Protected,  POST,   "/sites/:id/files/extract",                     {Call<&FileManagerController::Extract>(files)}},
    {Protected,  POST,   "/sites/:id/files/upload",                      {Call<&FileManagerController::Upload>(files)}},
    {Protected,  POST,   "/sites/:id/files/archive",                     {Call<&FileManagerController::Archive>(files)}},
    {Protected,  GET,    "/sites/:id/databases",                         {Call<&DatabaseController::ListUserSiteDatabases>(databases)}},
    {Protected,  POST,   "/sites/:id/databases",                         {Call<&DatabaseController::CreateUserSiteDatabase>(databases)}},
    {Protected,  DELETE, "/sites/:id/databases/:database_id",            {Call<&DatabaseController::DeleteUserSiteDatabase>(databases)}},
    {Protected,  POST,   "/sites/:id/database-users",                    {Call<&DatabaseController::CreateUserSiteDatabaseUser>(databases)}},
    {Protected,  PUT,    "/sites/:id/database-users/:user_id/password",  {Call<&DatabaseController::SetUserSiteDatabaseUserPassword>(databases)}},
    {Protected,  DELETE, "/sites/:id/database-users/:user_id",           {Call<&DatabaseController::DeleteUserSiteDatabaseUser>(databases)}},
    {Protected,  POST,   "/sites/:id/database-grants",                   {Call<&DatabaseController::AssignUserSiteDatabaseUser>(databases)}},

    {Admin,      GET,    "/users",                                       {Call<&UserController::GetUsers>(users)}},
    {Admin,      POST,   "/users",                                       {Call<&UserController::CreateUser>(users)}},
    {Admin,      GET,    "/users/:id/provisioning-task",                 {Call<&UserController::GetProvisioningTask>(users)}},
    {Admin,      DELETE, "/users/:id",                                   {Call<&UserController::DeleteUser>(users)}},
    {Admin,      POST,   "/infrastructure/register",                     {Call<&InfrastructureController::Register>(infra)}},
    {Admin,      GET,    "/infrastructure/nodes",                        {Call<&InfrastructureController::List>(infra)}},
    {Admin,      POST,   "/infrastructure/nodes/:id/regenerate-token",   {Call<&InfrastructureController::RegenerateToken>(infra)}},
    {Admin,      POST,   "/infrastructure/nodes/:id/revoke",             {Call<&InfrastructureController::RevokeToken>(infra)}},
    {Admin,      DELETE, "/infrastructure/nodes/:id",                    {Call<&InfrastructureController::Delete>(infra)}},
    {Admin,      GET,    "/sites",                                       {Call<&SiteController::ListAllSites>(sites)}},
    {Admin,      GET,    "/sites/:id",                                   {Call<&SiteController::GetSite>(sites)}},
    {Admin,      GET,    "/sites/:id/nginx-vhost",                       {Call<&SiteController::GetSiteNginxVhostConfig>(sites)}},
    {Admin,      GET,    "/sites/:id/logs",                              {Call<&SiteController::GetSiteLogs>(sites)}},
    {Admin,      POST,   "/sites",                                       {Call<&SiteController::CreateSite>(sites)}},
    {Admin,      PUT,    "/sites/:id",                                   {Call<&SiteController::UpdateSite>(sites)}},
    {Admin,      DELETE, "/sites/:id",                                   {Call<&SiteController::DeleteSite>(sites)}},
    {Admin,      POST,   "/sites/:id/suspend",                           {Call<&SiteController::SuspendSite>(sites)}},
    {Admin,      POST,   "/sites/:id/unsuspend",                         {Call<&SiteController::UnsuspendSite>(sites)}},
    {Admin,      POST,   "/sites/:id/config",                            {Call<&SiteController::ConfigureSite>(sites)}},
    {Admin,      POST,   "/sites/:id/repair",                            {Call<&SiteController::RepairSite>(sites)}},
    {Admin,      GET,    "/nginx-runtime",                               {Call<&NginxRuntimeController::GetCurrentNginxRuntime>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes",                              {Call<&NginxRuntimeController::ListNginxRuntimes>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id",                          {Call<&NginxRuntimeController::GetNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes",                              {Call<&NginxRuntimeController::CreateNginxRuntime>(nginx)}},
    {Admin,      PUT,    "/nginx-runtimes/:id",                          {Call<&NginxRuntimeController::UpdateNginxRuntime>(nginx)}},
    {Admin,      DELETE, "/nginx-runtimes/:id",                          {Call<&NginxRuntimeController::DeleteNginxRuntime>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/metrics",                  {Call<&NginxRuntimeController::GetNginxRuntimeMetrics>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/worker-count",             {Call<&NginxRuntimeController::GetNginxRuntimeWorkerCount>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/backups",                  {Call<&NginxRuntimeController::GetNginxRuntimeBackups>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/reload-events",            {Call<&NginxRuntimeController::GetNginxRuntimeReloadEvents>(nginx)}},
    {Admin,      GET,    "/nginx-runtimes/:id/managed-sites",            {Call<&NginxRuntimeController::GetNginxRuntimeManagedSites>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/reload",                   {Call<&NginxRuntimeController::ReloadNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/restart",                  {Call<&NginxRuntimeController::RestartNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/validate",                 {Call<&NginxRuntimeController::ValidateNginxRuntime>(nginx)}},
    {Admin,      POST,   "/nginx-runtimes/:id/backup",                   {Call<&NginxRuntimeController::BackupNginxRuntime>(nginx)}},

    {Agent,      POST,   "/metrics/nginx-runtime",                       {Call<&NginxRuntimeMetricsController::Collect>(nginxMetrics)}},

    {Agent,      POST,   "/metrics/traffic",                             {Call<&TrafficController::Collect>(traffic)}},
    {Agent,      POST,   "/metrics/system",                              {Call<&SystemMetricsController::Collect>(system)}},
    {Admin,      GET,    "/sites/:id/backups",                           {Call<&SiteBackupController::List>(backups)}},
    {Admin,      POST,   "/sites/:id/backups",                           {Call<&SiteBackupController::Create>(backups)}},
    {Admin,      GET,    "/sites/:id/backups/:backup_id",                {Call<&SiteBackupController::Get>(backups)}},
    {Admin,      GET,    "/sites/:id/backups/:backup_id/download",       {Call<&SiteBackupController::Download>(backups)}},
    {Admin,      HEAD,   "/sites/:id/backups/:backup_id/download",       {Call<&SiteBackupController::Download>(backups)}},
    {Admin,      GET,    "/sites/:id/databases",                         {Call<&DatabaseController::ListSiteDatabases>(databases)}},
    {Admin,      POST,   "/sites/:id/databases",                         {Call<&DatabaseController::CreateSiteDatabase>(databases)}},
    {Admin,      DELETE, "/sites/:id/databases/:database_id",            {Call<&DatabaseController::DeleteSiteDatabase>(databases)}},
    {Admin,      POST,   "/sites/:id/database-users",                    {Call<&DatabaseController::CreateSiteDatabaseUser>(databases)}},
    {Admin,      PUT,    "/sites/:id/database-users/:user_id/password",  {Call<&DatabaseController::SetSiteDatabaseUserPassword>(databases)}},
    {Admin,      DELETE, "/sites/:id/database-users/:user_id",           {Call<&DatabaseController::DeleteSiteDatabaseUser>(databases)}},
    {Admin,      POST,   "/sites/:id/database-grants",                   {Call<&DatabaseController::AssignSiteDatabaseUser>(databases)}},

    {Protected,  POST,   "/sites/:id/ssl/issue",                         {Call<&SslController::RequestUserSiteSslIssue>(ssl)}},
    {Protected,  POST,   "/sites/:id/ssl/upload",                        {Call<&SslController::UploadUserSiteSsl>(ssl)}},
    {Protected,  GET,    "/sites/:id/ssl",                               {Call<&SslController::ListUserSiteSslCertificates>(ssl)}},
    {Protected,  GET,    "/sites/:id/ssl/provisioning-tasks",            {Call<&SslProvisioningController::GetUserSiteProvisioningTasks>(sslTasks)}},
    {Protected,  GET,    "/sites/:id/ssl/provisioning-task/latest",      {Call<&SslProvisioningController::GetUserSiteLatestProvisioningTask>(sslTasks)}},
    {Protected,  GET,    "/ssl/provisioning-tasks/:task_id",             {Call<&SslProvisioningController::GetUserProvisioningTask>(sslTasks)}},
    {Admin,      POST,   "/sites/:id/ssl/issue",                         {Call<&SslController::RequestSiteSslIssue>(ssl)}},
    {Admin,      POST,   "/sites/:id/ssl/upload",                        {Call<&SslController::UploadSiteSsl>(ssl)}},
    {Admin,      GET,    "/sites/:id/ssl",                               {Call<&SslController::ListSiteSslCertificates>(ssl)}},
    {Admin,      GET,    "/sites/:id/ssl/provisioning-tasks",            {Call<&SslProvisioningController::GetSiteProvisioningTasks>(sslTasks)}},
    {Admin,      GET,    "/sites/:id/ssl/provisioning-task/latest",      {Call<&SslProvisioningController::GetSiteLatestProvisioningTask>(sslTasks)}},
    {Admin,      GET,    "/ssl/provisioning-tasks/:task_id",             {Call<&SslProvisioningController::GetProvisioningTask>(sslTasks)}},

    {Engine,     GET,    "/ws",                                          {Call<&websocket::Hub::HandleConnection>(hub)}},
  };
  // clang-format on
}

// app::Run calls this after Build and before Listen, so no request meets a half-filled router. A
// second call would add the global chain and all rows once more.
void SetupRouter(http::Router& r, Wiring& w) {
  // The global chain, in the order a request passes it.
  r.Use(http::RequestLogger);
  // Inside the request logger, so that a failure caught here does not travel through the logger as
  // an exception.
  r.Use(http::Recovery);
  // Comes ahead of everything that may refuse a request, so refusals by the readiness check or a
  // guard have passed it too.
  r.Use(middleware::SecurityHeaders);
  // Browsers send a CORS preflight without credentials, so this must run before the group guards.
  // The origin list is the one the WebSocket hub gets; Wiring::buildAccounts loads it.
  r.Use(middleware::CORS(w.securityCfg.AllowedOrigins));
  // Stands outside the readiness check and the group guards, so requests they turn away still pass
  // through it.
  r.Use(middleware::SecurityLogger);
  // Global, so it applies to the public, agent and WebSocket routes as well; an exception for a
  // path has to be made inside the middleware. It shares its NodeService with the infrastructure
  // controller, so both work on the same node state.
  r.Use(middleware::RequireInfrastructure(*w.nodeService));
  // Recovery a second time, now innermost: it encloses just the group guards and the route's own
  // chain. What they throw is met here, before it would unwind through the four middlewares
  // between the two. The first one remains for failures in those four.
  r.Use(http::Recovery);

  // The empty prefix: an Engine row's path is the full path, so "/ws" stays "/ws".
  http::Group root = r.Root();
  // Same prefix as the signed-in group below; only the guards differ. A row's group, not its path,
  // decides whether it needs a sign-in.
  http::Group pub = root.Sub("/api");
  // The guard refers to the token and the role service; the latter is built as late as
  // Wiring::buildUsers.
  http::Group signedIn = root.Sub("/api", w.protectedGuards());
  // Derived from signedIn and not from root, so AuthRequired runs first and the role check has a
  // caller to look at. The prefixes add up: the Admin row "/sites/:id" becomes
  // /api/admin/sites/:id, the Protected one /api/sites/:id.
  http::Group admin = signedIn.Sub("/admin", {middleware::RequireRoles({"system_admin"})});
  // Derived from root, since an agent presents its own id and key and has no user token that
  // AuthRequired could accept.
  http::Group agent = root.Sub("/api/agent", {middleware::AgentAuth(*w.agentService)});

  // The return type is spelled out because a deduced one would copy the group on each call. The
  // references point at the locals above, so the lambda must not leave this function.
  auto groupOf = [&](Guard g) -> const http::Group& {
    // Each Guard value needs its own case: one without would end at root, which has neither prefix
    // nor guard. Leaving out a default lets the compiler warn about a missing value.
    switch (g) {
      case Guard::Public: return pub;
      case Guard::Protected: return signedIn;
      case Guard::Admin: return admin;
      case Guard::Agent: return agent;
      // Leaves the switch for the return below, which also gives the lambda a result on every
      // path.
      case Guard::Engine: break;
    }
    return root;
  };
  // The loop keeps the returned table alive until it ends, and since each row is used once its
  // handler chain can be moved out. The paths are views of string literals, so they stay valid
  // after the table is gone.
  for (auto& route : Routes(w)) groupOf(route.group).Handle(route.method, route.path, std::move(route.handlers));
}

}  // namespace app
