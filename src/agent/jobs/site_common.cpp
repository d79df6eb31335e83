/*
 * Gives the site jobs their view of a site: its row from the database, its account's ids from the
 * passwd file, and its files in the nginx and PHP-FPM folders. The jobs call LoadSite once they
 * hold the site's lock, and the row it returns decides the rest. The two file finders go by the
 * site's id, so they still find files after the domain or PHP version has changed. TestAndReload
 * comes last, when files have been written or removed.
 */
#include "agent/jobs/site_common.h"

#include <fmt/format.h>

#include "agent/jobs/accounts.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/rows.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

asio::awaitable<core::Result<std::optional<LoadedSite>>> LoadSite(db::Pool& db, std::string siteID) {
  // The LEFT JOIN keeps a site whose owner has no account_runtime row; an inner join would make it
  // look missing.
  static const std::string sql = fmt::format(
      "SELECT {}, {} FROM sites s LEFT JOIN account_runtime r ON r.account_id = s.owner_id WHERE s.id = $1::uuid",
      models::SiteColumns::kList, SiteRowColumns::kOwner);
  auto rows = co_await db.Query(sql, siteID);
  if (!rows) co_return core::FailWrap("read site: ", rows.error());
  auto row = db::ReadOptional(*rows, ReadSiteRow);
  if (!row) co_return core::FailWrap("read site: ", row.error());
  if (!*row) co_return std::optional<LoadedSite>{};
  LoadedSite s{std::move(**row)};
  s.Deleted = s.Row.DeletedAt.has_value();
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
  // The space closes the id, so the match covers the whole of it; the mark has to agree with how a
  // vhost's first line starts.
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
    // Found by name, not by content: each version's pool folder is tried for this one file name.
    std::string path = host.PhpFpmPoolDir(v) + "/qm-" + siteID + ".conf";
    auto text = ReadSmallFile(path);
    if (text && *text) out.push_back(path);
  }
  return out;
}

asio::awaitable<std::string> TestAndReload(JobContext& ctx) {
  auto test = co_await ctx.Run.Run(NginxTest(ctx.Programs));
  // Returning here means nginx is not told to load files that its own test refused.
  if (!test.Ok()) co_return test.Describe("nginx -t");
  auto reload = co_await ctx.Run.Run(NginxReload(ctx.Programs));
  if (!reload.Ok()) co_return reload.Describe("nginx -s reload");
  co_return std::string();
}

}  // namespace agent::jobs
