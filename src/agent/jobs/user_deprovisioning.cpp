// "user.deprovisioning.requested": for an account the agent made (never
// one of the system's): the owner's sites disabled, the account locked and
// removed, the home moved aside. No row records the outcome; the log does.

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/accounts.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/site_common.h"
#include "agent/jobs/rows.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/time.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

class UserDeprovisioningHandler : public JobHandler {
 public:
  std::string Type() const override { return "user.deprovisioning.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    auto userID = core::CanonicalUUID(PayloadString(ctx.Job, "user_id"));
    if (!userID) {
      logx::Printf("user.deprovisioning: job {} names no user id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    // The system name the runtime row kept; the account must be deleted (a
    // live account with this job is a stale job).
    static const std::string accountSQL = fmt::format(
        "SELECT {} FROM user_account u JOIN account_runtime r ON r.account_id = u.id "
        "WHERE u.id = $1::uuid AND u.deleted_at IS NOT NULL",
        SystemUsernameColumns::kList);
    auto rows = co_await ctx.Db.Query(accountSQL, *userID);
    if (!rows) co_return core::FailWrap("read account: ", rows.error());
    auto name = db::ReadOptional(*rows, ReadText<SystemUsernameColumns>);
    if (!name) co_return core::FailWrap("read account: ", name.error());
    if (!*name) co_return core::Status{};
    std::string username = std::move(**name);
    // A tombstone or any name the rules refuse names no account of ours.
    if (auto st = CheckAccountName(username); !st) {
      logx::Printf("user.deprovisioning: {}: nothing to remove: {}", logx::Escaped(username), st.error().text);
      co_return core::Status{};
    }

    // The owner's sites first (their vhosts point into the home), then nginx.
    static const std::string sitesSQL =
        fmt::format("SELECT {} FROM sites WHERE owner_id = $1::uuid", RowIDColumns::kList);
    auto siteRows = co_await ctx.Db.Query(sitesSQL, *userID);
    if (!siteRows) co_return core::FailWrap("read sites: ", siteRows.error());
    auto sites = db::ReadAll(*siteRows, ReadText<RowIDColumns>);
    if (!sites) co_return core::FailWrap("read sites: ", sites.error());
    std::vector<LockKey> keys{LockKey::User(username), LockKey::Nginx()};
    for (const auto& id : *sites) keys.push_back(LockKey::Site(id));
    auto held = co_await ctx.Lock.Acquire(keys);

    auto read = [&] { return ReadSmallFile(ctx.Host.EtcPasswd()); };
    auto passwd = co_await blocking::Run(read);
    if (!passwd) co_return std::unexpected(passwd.error());
    auto entry = FindPasswdEntry(passwd->value_or(""), username);
    if (entry && !IsPanelAccount(*entry)) {
      logx::Printf("user.deprovisioning: {} is not an account of the panel; left alone", username);
      co_return core::Status{};
    }

    bool removedVhost = false;
    auto disable = [&]() -> core::Status {
      for (const auto& id : *sites) {
        for (const auto& f : SiteVhostFiles(ctx.Host, id)) {
          if (auto st = RemoveFile(f); !st) return st;
          removedVhost = true;
        }
        for (const auto& f : SitePoolFiles(ctx.Host, id))
          if (auto st = RemoveFile(f); !st) return st;
      }
      return {};
    };
    if (auto st = co_await blocking::Run(disable); !st) co_return std::unexpected(st.error());
    if (removedVhost) {
      std::string failure = co_await TestAndReload(ctx);
      if (!failure.empty()) logx::Printf("user.deprovisioning: {}: {}", username, logx::Escaped(failure));
    }
    auto off = co_await ctx.Db.Exec(
        "UPDATE sites SET config_status = 'disabled', config_error = 'the owner was deleted', updated_at = now() "
        "WHERE owner_id = $1::uuid AND deleted_at IS NULL",
        *userID);
    if (!off) co_return core::FailWrap("disable sites: ", off.error());

    if (entry) {
      auto lock = co_await ctx.Run.Run(UserLock(ctx.Programs, username));
      if (!lock.Ok()) logx::Printf("user.deprovisioning: {}", logx::Escaped(lock.Describe("usermod --lock")));
      auto del = co_await ctx.Run.Run(UserDel(ctx.Programs, username));
      if (!del.Ok()) {
        // The account stays: try again later rather than leave a home-less account.
        co_return core::Fail(del.Describe("userdel"));
      }
    }
    std::string stamp = std::to_string(core::Time::Now().sec);
    auto move = [&] { return MoveAside(ctx.Host.Home(username), ctx.Host.AsideDir(), "home-" + username + "-" + stamp); };
    auto moved = co_await blocking::Run(move);
    if (!moved) co_return std::unexpected(moved.error());
    logx::Printf("user {} removed; home {}", username, moved->empty() ? "was already gone" : "moved to " + *moved);
    co_return core::Status{};
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewUserDeprovisioningHandler() { return std::make_unique<UserDeprovisioningHandler>(); }

}  // namespace agent::jobs
