#include "agent/jobs/site_common.h"

#include <fmt/format.h>

#include "agent/jobs/accounts.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

asio::awaitable<core::Result<std::optional<LoadedSite>>> LoadSite(db::Pool& db, std::string siteID) {
  auto rows = co_await db.Query(
      "SELECT s.id::text, s.domain, s.owner_id::text, COALESCE(r.system_username, ''), s.stack, s.php_version, "
      "s.node_port, s.docroot, s.log_dir, s.ssl_enabled, s.ssl_cert_path, s.ssl_key_path, s.aliases, "
      "s.is_active, s.config_status, s.config_hash, s.deleted_at IS NOT NULL "
      "FROM sites s LEFT JOIN account_runtime r ON r.account_id = s.owner_id WHERE s.id = $1::uuid",
      siteID);
  if (!rows) co_return core::FailWrap("read site: ", rows.error());
  if (rows->empty()) co_return std::optional<LoadedSite>{};
  const auto& r = (*rows)[0];
  LoadedSite s;
  s.Row.ID = r.String(0);
  s.Row.Domain = r.String(1);
  s.Row.OwnerID = r.String(2);
  s.Row.OwnerSystemUsername = r.String(3);
  s.Row.Stack = r.String(4);
  s.Row.PHPVersion = r.String(5);
  s.Row.NodePort = r.OptInt(6);
  s.Row.Docroot = r.String(7);
  s.Row.LogDir = r.String(8);
  s.Row.SSLEnabled = r.Bool(9);
  s.Row.SSLCertPath = r.OptString(10);
  s.Row.SSLKeyPath = r.OptString(11);
  s.Row.Aliases = r.TextArray(12);
  s.Row.IsActive = r.Bool(13);
  s.ConfigStatus = r.String(14);
  s.ConfigHash = r.OptString(15);
  s.Deleted = r.Bool(16);
  co_return std::optional<LoadedSite>(std::move(s));
}

core::Result<AccountIds> PanelAccountIds(const Paths& host, const std::string& username) {
  auto passwd = ReadSmallFile(host.EtcPasswd());
  if (!passwd) return std::unexpected(passwd.error());
  auto e = FindPasswdEntry(passwd->value_or(""), username);
  if (!e) return core::Fail(fmt::format("the account {} does not exist on the node", username), kErrRefusedRowValue);
  if (!IsPanelAccount(*e))
    return core::Fail(fmt::format("the account {} was not made by the panel", username), kErrRefusedRowValue);
  return AccountIds{e->Uid, e->Gid};
}

std::string VhostPath(const Paths& host, const std::string& domain) {
  return host.NginxSitesDir() + "/" + domain + ".conf";
}

std::vector<std::string> SiteVhostFiles(const Paths& host, const std::string& siteID) {
  std::vector<std::string> out;
  auto names = ListFolder(host.NginxSitesDir());
  if (!names) return out;
  std::string mark = "# Site " + siteID + " ";
  for (const auto& n : *names) {
    if (!n.ends_with(".conf")) continue;
    std::string path = host.NginxSitesDir() + "/" + n;
    auto text = ReadSmallFile(path);
    if (text && *text && (*text)->starts_with(mark)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> SitePoolFiles(const Paths& host, const std::string& siteID) {
  std::vector<std::string> out;
  auto versions = ListFolder(host.PhpDir());
  if (!versions) return out;
  for (const auto& v : *versions) {
    std::string path = host.PhpFpmPoolDir(v) + "/qm-" + siteID + ".conf";
    auto text = ReadSmallFile(path);
    if (text && *text) out.push_back(path);
  }
  return out;
}

asio::awaitable<std::string> TestAndReload(JobContext& ctx) {
  auto test = co_await ctx.Run.Run(NginxTest(ctx.Programs));
  if (!test.Ok()) co_return test.Describe("nginx -t");
  auto reload = co_await ctx.Run.Run(NginxReload(ctx.Programs));
  if (!reload.Ok()) co_return reload.Describe("nginx -s reload");
  co_return std::string();
}

}  // namespace agent::jobs
