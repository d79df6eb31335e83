/*
 * Checks site requests against the field rules and keeps site rows, owner counters and agent jobs
 * in step in PostgreSQL. Creating and updating first validate the request, then run one
 * transaction that ends in Commit; nothing they wrote lasts if they return before it. Deleting and
 * configuring also add a job to the outbox inside that transaction, and wake the outbox only once
 * the commit has succeeded. Reads and lists share one SELECT and differ in their WHERE text. Reads
 * and writes of sites pass over soft-deleted rows, so a deleted site looks like a missing one.
 */
#include "services/site_service.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "core/log.h"
#include "core/uuid.h"
#include "events/event.h"
#include "models/user.h"
#include "services/path_clean.h"

namespace services {

namespace asio = boost::asio;

namespace {

// A site's owner must be a live account; its state decides whether it may own one.
const std::string kSelectOwner = fmt::format(
    "SELECT {} FROM user_account WHERE id = $1::uuid AND deleted_at IS NULL", models::SiteOwnerColumns::kList);

// Every site read shares the columns and the owner join; the owner row is
// joined whether or not it is soft-deleted.
std::string siteResponseSelect(std::string_view where) {
  // The condition is pasted into the statement as it stands, so it must be fixed text with $n
  // placeholders for values. It comes last, which lets the list queries append ORDER BY and LIMIT
  // to it.
  std::string sql = "SELECT ";
  sql += models::SiteResponseColumns::kList;
  sql += " FROM sites s LEFT JOIN user_account u ON u.id = s.owner_id WHERE ";
  sql += where;
  return sql;
}

// The columns of a Site for a statement on "sites AS s" (also the RETURNING
// list of the insert and the update).
std::string siteReturning() { return "RETURNING " + std::string(models::SiteColumns::kList); }

// Two ids name the same user when their canonical forms match; texts that
// are not UUIDs compare as they are.
bool sameID(const std::string& a, const std::string& b) {
  // Without this, the same owner's id in another spelling would count as an owner change in
  // UpdateSite and be refused there when that owner is not active.
  auto ca = core::CanonicalUUID(a), cb = core::CanonicalUUID(b);
  if (ca && cb) return *ca == *cb;
  return a == b;
}

// The identity kErrInvalidSiteField lets a caller tell a refused field from a database failure
// without reading the text.
core::Status invalidField(std::string text) { return core::Fail(std::move(text), kErrInvalidSiteField, core::ErrorKind::Invalid); }

// The name has just failed its check and may hold any bytes, so it is escaped before it goes into
// the error text.
core::Status invalidHost(std::string_view what, std::string_view name) {
  return invalidField(fmt::format("{} \"{}\" is not a valid host name", what, logx::Escaped(name)));
}

// The message in checkStack spells these names out again; a new stack must be added in both
// places.
constexpr std::array<std::string_view, 5> kStacks = {"php", "node", "static", "proxy", "python"};

// The match is exact, case included. An empty stack is in no entry and fails, which is what makes
// the field required on create.
core::Status checkStack(std::string_view stack) {
  if (std::find(kStacks.begin(), kStacks.end(), stack) != kStacks.end()) return {};
  return invalidField("stack must be one of \"php\", \"node\", \"static\", \"proxy\", \"python\"");
}

// A missing port passes: it is stored as null on create and keeps the stored port on update. 1 and
// 65535 pass, 0 and 65536 fail.
core::Status checkNodePort(const std::optional<int64_t>& port) {
  if (!port || (*port >= 1 && *port <= 65535)) return {};
  return invalidField("node_port must be between 1 and 65535");
}

// Looks at the length and the characters, not at the shape of a version: "8.3" passes, "8.3-fpm"
// fails. Empty text passes too, because all_of holds for an empty range; CreateSite relies on that
// and fills in its default afterwards.
core::Status checkPHPVersion(std::string_view version) {
  bool ok = version.size() <= 16 &&
            std::all_of(version.begin(), version.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  if (ok) return {};
  return invalidField("php_version may only hold digits and dots (at most 16 characters)");
}

// A missing path passes, but a given empty one fails, since it does not start with "/".
core::Status checkOptFilePath(std::string_view field, const std::optional<std::string>& path) {
  if (!path) return {};
  return ValidateSiteFilePath(field, *path);
}

// Stops at the first bad alias and names it. An empty list passes and is not the same as a missing
// one: CreateSite gives only a missing list the default alias.
core::Status validateAliases(const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases) return {};
  for (const auto& a : *aliases)
    if (!IsHostName(a, true)) return invalidHost("alias", a);
  return {};
}

}  // namespace

// The checks run in a fixed order and the first failure is returned, so a request with several bad
// fields reports one at a time.
core::Status ValidateCreateSite(const models::CreateSiteRequest& req) {
  // The domain also becomes a folder name in the default docroot and log_dir that CreateSite
  // builds later, so this rule bears on those paths as well.
  if (!IsHostName(req.Domain, false)) return invalidHost("domain", req.Domain);
  if (auto st = validateAliases(req.Aliases); !st) return st;
  if (auto st = checkStack(req.Stack); !st) return st;
  if (auto st = checkPHPVersion(req.PHPVersion); !st) return st;
  if (auto st = checkNodePort(req.NodePort); !st) return st;
  // Empty: the default below the owner's home.
  if (!req.Docroot.empty())
    if (auto st = ValidateSitePath("docroot", req.Docroot); !st) return st;
  if (!req.LogDir.empty())
    if (auto st = ValidateSitePath("log_dir", req.LogDir); !st) return st;
  if (auto st = checkOptFilePath("ssl_cert_path", req.SSLCertPath); !st) return st;
  return checkOptFilePath("ssl_key_path", req.SSLKeyPath);
}

// Checks only the values that are given; a missing one leaves the stored value alone. The domain
// has no check here because UpdateSite never writes it.
core::Status ValidateUpdateSite(const models::UpdateSiteRequest& req) {
  if (auto st = validateAliases(req.Aliases); !st) return st;
  if (req.Stack)
    if (auto st = checkStack(*req.Stack); !st) return st;
  if (req.PHPVersion)
    if (auto st = checkPHPVersion(*req.PHPVersion); !st) return st;
  if (auto st = checkNodePort(req.NodePort); !st) return st;
  // Unlike on create, an empty docroot or log_dir does not ask for the default: a given empty text
  // goes to ValidateSitePath and is refused as not absolute.
  if (req.Docroot)
    if (auto st = ValidateSitePath("docroot", *req.Docroot); !st) return st;
  if (req.LogDir)
    if (auto st = ValidateSitePath("log_dir", *req.LogDir); !st) return st;
  if (auto st = checkOptFilePath("ssl_cert_path", req.SSLCertPath); !st) return st;
  return checkOptFilePath("ssl_key_path", req.SSLKeyPath);
}

asio::awaitable<core::Result<models::SiteResponse>> SiteService::GetSiteByID(std::string siteID) {
  // Built on the first call and reused by later ones, which works because the text depends on no
  // argument; the id is bound as $1.
  static const std::string sql = siteResponseSelect("s.id = $1::uuid AND s.deleted_at IS NULL");
  auto row = co_await db_.QueryRow(sql, siteID);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return models::ReadSiteResponse(*row);
}

asio::awaitable<core::Result<models::SiteResponse>> SiteService::GetSiteByIDAndOwner(std::string siteID,
                                                                                    std::string ownerID) {
  // The owner is part of the condition rather than compared after the read, so a foreign site ends
  // in the same no-rows error as a missing one.
  static const std::string sql =
      siteResponseSelect("s.id = $1::uuid AND s.owner_id = $2::uuid AND s.deleted_at IS NULL");
  auto row = co_await db_.QueryRow(sql, siteID, ownerID);
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return models::ReadSiteResponse(*row);
}

// Chooses between the two lookups above by role alone. The role and the user id are taken as
// given; neither is looked up in the database here.
asio::awaitable<core::Result<models::SiteResponse>> SiteService::GetAccessibleSite(std::string siteID,
                                                                                  std::string userID,
                                                                                  std::string role) {
  // if/else, not a conditional expression: g++ 12 miscompiles co_await
  // inside "?:".
  if (role == kSiteAdminRole) {
    co_return co_await GetSiteByID(std::move(siteID));
  }
  co_return co_await GetSiteByIDAndOwner(std::move(siteID), std::move(userID));
}

// The storage setting wins whenever it is above 0, even if the runtime's quota is larger. 1.5 GB
// gives 1610612736 bytes; with no storage set, 512 MB gives 536870912. NULL columns and a missing
// runtime row read as 0 through COALESCE and fall to the next step.
asio::awaitable<core::Result<int64_t>> SiteService::GetOwnerDiskQuotaBytes(std::string ownerID) {
  auto row = co_await db_.QueryRow(
      "SELECT COALESCE(u.account_storage_gb, 0)::float8, COALESCE(r.disk_quota_mb, 0)::bigint "
      "FROM user_account u "
      "LEFT JOIN account_runtime r ON r.account_id = u.id AND r.deleted_at IS NULL "
      "WHERE u.id = $1::uuid AND u.deleted_at IS NULL",
      ownerID);
  if (!row) {
    // Only the missing user turns into 0; other database errors go back to the caller, so a failed
    // query is not taken for "no quota".
    if (core::Is(row.error(), core::kErrNoRows)) co_return int64_t{0};
    co_return std::unexpected(std::move(row.error()));
  }
  double storageGB = row->Double(0);
  int64_t quotaMB = row->Int(1);
  if (storageGB > 0) {
    // Cuts off a part of a byte: 0.1 GB is 107374182.4 and gives 107374182. The limit below rounds
    // up to 2^63 as a double, one more than int64_t can hold, hence the test with >= and not >.
    double bytes = std::trunc(storageGB * 1024.0 * 1024.0 * 1024.0);
    // Held at the 64-bit limit rather than overflowing the conversion.
    if (bytes >= static_cast<double>(std::numeric_limits<int64_t>::max()))
      co_return std::numeric_limits<int64_t>::max();
    co_return static_cast<int64_t>(bytes);
  }
  if (quotaMB > 0) {
    // Divides the limit instead of multiplying the quota, since the product could overflow before
    // it was compared. From 8796093022208 MB upwards the answer is the limit.
    if (quotaMB > std::numeric_limits<int64_t>::max() / 1048576) co_return std::numeric_limits<int64_t>::max();
    co_return quotaMB * 1048576;
  }
  co_return int64_t{0};
}

// Runs a finished statement for both list methods. The params are bound by position, so their
// order must follow the $n of the statement.
asio::awaitable<core::Result<models::SiteList>> SiteService::listSites(std::string sql,
                                                                       std::vector<db::Param> params) {
  auto rows = co_await db_.QueryParams(sql, params);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // The page is read in place: its texts stay in the result, which the list
  // keeps until the answer is written.
  models::SiteList out;
  out.items.reserve(rows->size());
  for (const auto& r : *rows) {
    // One row that cannot be read fails the whole page; no shortened list is returned.
    auto site = models::ReadSiteResponseView(r);
    if (!site) co_return std::unexpected(std::move(site.error()));
    out.items.push_back(*site);
  }
  // The items refer to texts held by these rows, so a caller must keep the list whole: items taken
  // out of it do not outlive the rows.
  out.rows = std::move(*rows);
  co_return out;
}

asio::awaitable<core::Result<models::SiteList>> SiteService::ListAllSites(int64_t limit, int64_t offset,
                                                                          std::string stack) {
  static const std::string all =
      siteResponseSelect("s.deleted_at IS NULL ORDER BY s.created_at DESC LIMIT $1::bigint OFFSET $2::bigint");
  static const std::string byStack = siteResponseSelect(
      "s.deleted_at IS NULL AND s.stack = $3 ORDER BY s.created_at DESC LIMIT $1::bigint OFFSET $2::bigint");
  // Limit and offset come first in both statements, so the stack can be appended as $3 although it
  // stands earlier in the SQL text.
  std::vector<db::Param> params{db::Param(limit), db::Param(offset)};
  // The filter is not checked against kStacks; an unknown stack simply matches no row and gives an
  // empty page.
  if (stack.empty()) co_return co_await listSites(all, std::move(params));
  params.emplace_back(std::move(stack));
  co_return co_await listSites(byStack, std::move(params));
}

asio::awaitable<core::Result<models::SiteList>> SiteService::ListSitesByOwner(std::string ownerID, int64_t limit,
                                                                              int64_t offset) {
  static const std::string sql = siteResponseSelect(
      "s.deleted_at IS NULL AND s.owner_id = $3::uuid ORDER BY s.created_at DESC "
      "LIMIT $1::bigint OFFSET $2::bigint");
  // The owner is $3 here, after limit and offset as in ListAllSites. A limit of 20 with an offset
  // of 40 gives the 41st to the 60th newest site.
  std::vector<db::Param> params{db::Param(limit), db::Param(offset), db::Param(std::move(ownerID))};
  co_return co_await listSites(sql, std::move(params));
}

asio::awaitable<core::Result<models::Site>> SiteService::CreateSite(models::CreateSiteRequest req) {
  // The domain, the paths and the stack reach nginx's configuration and the
  // agent's commands: refuse what breaks a rule before touching the database.
  if (auto st = ValidateCreateSite(req); !st) co_return std::unexpected(st.error());

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  auto owner = co_await tx->Query(kSelectOwner, req.OwnerID);
  if (!owner) co_return core::FailWrap("check owner existence: ", owner.error());
  // Two failures are kept apart: the outer result fails when the row cannot be read, and the inner
  // optional is empty when no live user has this id.
  auto ownerRec = db::ReadOptional(*owner, models::ReadSiteOwner);
  if (!ownerRec) co_return std::unexpected(ownerRec.error());
  if (!*ownerRec) co_return core::Failf("owner user with ID {} not found", req.OwnerID);
  std::string status = (*ownerRec)->Status, username = (*ownerRec)->Username;
  if (status != "active")
    co_return core::Failf("owner user with ID {} is not active (status: {})", req.OwnerID, status);

  // Host names are the same whatever their case; the unique index on
  // lower(domain) closes the race this check leaves open.
  auto taken = co_await tx->QueryRow(
      "SELECT EXISTS (SELECT 1 FROM sites WHERE lower(domain) = lower($1) AND deleted_at IS NULL)", req.Domain);
  if (!taken) co_return core::FailWrap("check domain uniqueness: ", taken.error());
  // EXISTS yields a row either way, so an error above is a real database failure and not "no such
  // domain". Soft-deleted sites do not count in this check.
  if (taken->Bool(0)) co_return core::Failf("domain {} is already registered", req.Domain);

  if (req.PHPVersion.empty()) req.PHPVersion = "0.0";
  // With the username "ann" and the domain "example.com" this gives
  // /home/ann/sites/example.com/public_html, and the logs folder beside it. The username comes
  // from the owner row read above, so the defaults can only be filled in after that lookup.
  if (req.Docroot.empty()) req.Docroot = fmt::format("/home/{}/sites/{}/public_html", username, req.Domain);
  if (req.LogDir.empty()) req.LogDir = fmt::format("/home/{}/sites/{}/logs", username, req.Domain);
  std::vector<std::string> aliases =
      req.Aliases ? std::move(*req.Aliases) : std::vector<std::string>{"www." + req.Domain};
  bool ssl = req.SSLEnabled.value_or(false);

  // Values are bound by position, from $1 for the domain to $11 for the aliases, so a new column
  // must take the same place in the column list, in VALUES and in the call. RETURNING brings back
  // what the database filled in itself, such as the id and the times.
  static const std::string insert =
      "INSERT INTO sites AS s (domain, owner_id, stack, php_version, node_port, docroot, log_dir, ssl_enabled, "
      "ssl_cert_path, ssl_key_path, aliases, is_active, created_at, updated_at) "
      "VALUES ($1, $2::uuid, $3, $4, $5::bigint, $6, $7, $8::boolean, $9, $10, $11::text[], true, NOW(), NOW()) " +
      siteReturning();
  auto row = co_await tx->QueryRow(insert, req.Domain, req.OwnerID, req.Stack, req.PHPVersion, req.NodePort,
                                   req.Docroot, req.LogDir, ssl, req.SSLCertPath, req.SSLKeyPath, aliases);
  // A request that lost the race for a domain fails here on the unique index, with the insert's
  // error rather than the "already registered" text.
  if (!row) co_return core::FailWrap("insert site: ", row.error());
  auto read = models::ReadSite(*row);
  if (!read) co_return std::unexpected(std::move(read.error()));
  models::Site site = std::move(*read);

  // The sum is done in SQL and not from a value read earlier, so two sites created at once for one
  // owner are both counted.
  auto inc = co_await tx->Exec("UPDATE user_account SET total_sites = total_sites + 1 WHERE id = $1::uuid",
                               site.OwnerID);
  if (!inc) co_return core::FailWrap("increment owner sites counter: ", inc.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  co_return site;
}

// Reads the whole row under a lock, lays the given values over it and writes all the changeable
// columns back. Without the lock, that write could put old values over another update's changes.
asio::awaitable<core::Result<models::Site>> SiteService::UpdateSite(std::string siteID,
                                                                    models::UpdateSiteRequest req) {
  if (auto st = ValidateUpdateSite(req); !st) co_return std::unexpected(st.error());

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  // The row stays locked to the commit: a concurrent owner change or
  // deletion of this site waits, so only one of them moves a counter.
  static const std::string current = "SELECT " + std::string(models::SiteColumns::kList) +
                                     " FROM sites s WHERE s.id = $1::uuid AND s.deleted_at IS NULL FOR UPDATE";
  auto row = co_await tx->QueryRow(current, siteID);
  if (!row) {
    // The no-rows error becomes a text of its own here, whereas GetSiteByID hands it through
    // unchanged.
    if (core::Is(row.error(), core::kErrNoRows)) co_return core::Fail("site not found");
    co_return core::FailWrap("fetch current site: ", row.error());
  }
  auto read = models::ReadSite(*row);
  if (!read) co_return std::unexpected(std::move(read.error()));
  models::Site site = std::move(*read);

  // Starts as the stored owner, so the one UPDATE below can set owner_id whether or not the owner
  // changes.
  std::string ownerID = site.OwnerID;
  // Naming the present owner again skips this branch, so no counter moves and the owner's status
  // is not checked. Only a new owner must be live and active.
  if (req.OwnerID && !sameID(*req.OwnerID, site.OwnerID)) {
    auto owner = co_await tx->Query(kSelectOwner, *req.OwnerID);
    if (!owner) co_return core::FailWrap("check new owner: ", owner.error());
    auto ownerRec = db::ReadOptional(*owner, models::ReadSiteOwner);
    if (!ownerRec) co_return std::unexpected(ownerRec.error());
    if (!*ownerRec) co_return core::Fail("new owner user not found");
    std::string status = (*ownerRec)->Status;
    if (status != "active") co_return core::Failf("new owner user is not active (status: {})", status);

    // GREATEST keeps the counter from going below zero: 3 becomes 2, and 0 stays 0. It must be the
    // stored owner that loses the unit, so site.OwnerID is left as it was read.
    auto dec = co_await tx->Exec(
        "UPDATE user_account SET total_sites = GREATEST(total_sites - 1, 0) WHERE id = $1::uuid", site.OwnerID);
    if (!dec) co_return core::FailWrap("decrement old owner: ", dec.error());
    auto inc =
        co_await tx->Exec("UPDATE user_account SET total_sites = total_sites + 1 WHERE id = $1::uuid", *req.OwnerID);
    if (!inc) co_return core::FailWrap("increment new owner: ", inc.error());
    ownerID = *req.OwnerID;
  }

  // From here on a missing value keeps the stored one. A node_port or certificate path can
  // therefore be replaced but not set back to null, while a given empty list does clear the
  // aliases.
  if (req.Stack) site.Stack = std::move(*req.Stack);
  if (req.PHPVersion) site.PHPVersion = std::move(*req.PHPVersion);
  if (req.NodePort) site.NodePort = req.NodePort;
  if (req.Docroot) site.Docroot = std::move(*req.Docroot);
  if (req.LogDir) site.LogDir = std::move(*req.LogDir);
  if (req.SSLEnabled) site.SSLEnabled = *req.SSLEnabled;
  if (req.SSLCertPath) site.SSLCertPath = std::move(req.SSLCertPath);
  if (req.SSLKeyPath) site.SSLKeyPath = std::move(req.SSLKeyPath);
  if (req.Aliases) site.Aliases = std::move(req.Aliases);
  if (req.IsActive) site.IsActive = *req.IsActive;

  // The domain is not among the columns set: it stays as it was created, and with it the folder
  // names derived from it.
  static const std::string update =
      "UPDATE sites AS s SET owner_id = $2::uuid, stack = $3, php_version = $4, node_port = $5::bigint, "
      "docroot = $6, log_dir = $7, ssl_enabled = $8::boolean, ssl_cert_path = $9, ssl_key_path = $10, "
      "aliases = $11::text[], is_active = $12::boolean, updated_at = NOW() "
      "WHERE s.id = $1::uuid AND s.deleted_at IS NULL " +
      siteReturning();
  auto updated = co_await tx->QueryRow(update, site.ID, ownerID, site.Stack, site.PHPVersion, site.NodePort,
                                       site.Docroot, site.LogDir, site.SSLEnabled, site.SSLCertPath,
                                       site.SSLKeyPath, site.Aliases, site.IsActive);
  if (!updated) co_return core::FailWrap("update site row: ", updated.error());
  // Read before the commit, so a row that cannot be read back abandons the update instead of
  // reporting failure for a change that was kept.
  auto out = models::ReadSite(*updated);
  if (!out) co_return std::unexpected(std::move(out.error()));

  // No agent job is queued by an update; ConfigureSite or RepairSite does that separately.
  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  co_return std::move(*out);
}

// The empty owner tells deleteSite to match the site whoever owns it.
asio::awaitable<core::Status> SiteService::DeleteSite(std::string siteID) {
  co_return co_await deleteSite(std::move(siteID), "");
}

// The owner id must not be empty, because deleteSite reads an empty one as "no owner condition".
asio::awaitable<core::Status> SiteService::DeleteSiteByOwner(std::string siteID, std::string ownerID) {
  co_return co_await deleteSite(std::move(siteID), std::move(ownerID));
}

// Locks the live row, marks it deleted, takes one unit off the owner's counter and adds the job,
// all before one commit. A second deletion finds no live row and ends in "site not found", so the
// counter drops once.
asio::awaitable<core::Status> SiteService::deleteSite(std::string siteID, std::string ownerID) {
  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  // Locked to the commit, like the update: a second deletion or an owner
  // change of the same site waits and then sees the row as it was left.
  core::Result<db::Row> row;
  if (ownerID.empty()) {
    row = co_await tx->QueryRow(
        "SELECT owner_id::text, domain FROM sites WHERE id = $1::uuid AND deleted_at IS NULL FOR UPDATE", siteID);
  } else {
    row = co_await tx->QueryRow(
        "SELECT owner_id::text, domain FROM sites "
        "WHERE id = $1::uuid AND owner_id = $2::uuid AND deleted_at IS NULL FOR UPDATE",
        siteID, ownerID);
  }
  if (!row) {
    if (core::Is(row.error(), core::kErrNoRows)) co_return core::Fail("site not found");
    co_return core::FailWrap("lookup site owner: ", row.error());
  }
  // The owner comes from the locked row, not from the caller, so the right counter is lowered even
  // if the site changed hands just before.
  std::string owner = row->String(0), domain = row->String(1);

  auto del = co_await tx->Exec(
      "UPDATE sites SET deleted_at = NOW(), is_active = false, config_status = 'deleting', config_error = NULL, "
      "updated_at = NOW() WHERE id = $1::uuid AND deleted_at IS NULL",
      siteID);
  if (!del) co_return core::FailWrap("soft delete site: ", del.error());

  auto dec = co_await tx->Exec(
      "UPDATE user_account SET total_sites = GREATEST(total_sites - 1, 0) WHERE id = $1::uuid", owner);
  if (!dec) co_return core::FailWrap("decrement owner sites count: ", dec.error());

  // The job commits with the deletion: a site is never left "deleting"
  // with no job on its way.
  events::Event job = events::NewAgentJob("site.deletion.requested", "api-server", events::PriorityHigh);
  job.SiteID = siteID;
  // Once this commits, GetSiteByID no longer finds the site; the payload carries the domain along
  // with the id.
  job.Payload = boost::json::object{{"site_id", siteID}, {"domain", domain}};
  job.Metadata = boost::json::object{{"service", "site-service"}, {"action", "delete_site"}};
  if (auto st = co_await events_.Add(*tx, job, events::Delivery::Announce); !st) co_return std::unexpected(st.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  // Comes after the commit because the job is not visible to other connections before it; an
  // earlier wake could find nothing to send.
  events_.Wake();
  co_return core::Status{};
}

// Changes the flag in the row and queues no job. Suspending a site twice only moves updated_at.
asio::awaitable<core::Status> SiteService::SuspendSite(std::string siteID) {
  auto st = co_await db_.Exec(
      "UPDATE sites SET is_active = false, updated_at = NOW() WHERE id = $1::uuid AND deleted_at IS NULL", siteID);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

// The counterpart of SuspendSite: it sets the same flag back and likewise queues no job.
asio::awaitable<core::Status> SiteService::UnsuspendSite(std::string siteID) {
  auto st = co_await db_.Exec(
      "UPDATE sites SET is_active = true, updated_at = NOW() WHERE id = $1::uuid AND deleted_at IS NULL", siteID);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

asio::awaitable<core::Status> SiteService::ConfigureSite(std::string siteID) {
  co_return co_await queueSiteConfig(std::move(siteID), "configure_site", false);
}

// Differs from ConfigureSite only in the action name and in the repair flag that the job's payload
// carries.
asio::awaitable<core::Status> SiteService::RepairSite(std::string siteID) {
  co_return co_await queueSiteConfig(std::move(siteID), "repair_site", true);
}

// The action is a view held across several awaits, so its text must outlive the coroutine, as the
// literals of both callers do.
asio::awaitable<core::Status> SiteService::queueSiteConfig(std::string siteID, std::string_view action,
                                                           bool repair) {
  // The lookup runs before the transaction, so an unknown or deleted site returns its no-rows
  // error with no status changed and no job added.
  auto site = co_await GetSiteByID(siteID);
  if (!site) co_return std::unexpected(std::move(site.error()));

  // The status and the job commit together: a site is never left
  // "generating" with no job on its way.
  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());
  // Clears the error of an earlier attempt together with the new status, so a site being generated
  // does not still show an old failure.
  auto st = co_await tx->Exec(
      "UPDATE sites SET config_status = 'generating', config_error = NULL, updated_at = NOW() "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      site->ID);
  if (!st) co_return core::FailWrap("update site config status: ", st.error());

  // Queued at normal priority, while a deletion goes out at high priority.
  events::Event job = events::NewAgentJob("site.config.requested", "api-server", events::PriorityNormal);
  job.SiteID = site->ID;
  job.Payload = boost::json::object{{"site_id", site->ID}, {"repair", repair}};
  job.Metadata = boost::json::object{{"service", "site-service"}, {"action", action}};
  if (auto added = co_await events_.Add(*tx, job, events::Delivery::Announce); !added)
    co_return std::unexpected(added.error());

  if (auto done = co_await tx->Commit(); !done) co_return core::FailWrap("commit tx: ", done.error());
  events_.Wake();
  co_return core::Status{};
}

}  // namespace services
