// "database.action.requested": a site's MariaDB databases, accounts and
// grants, made, changed and dropped as their rows say (mariadb.h has the
// statements and why they are safe with hostile values).
//
// The row decides: the payload names the row and, for accounts, carries the
// password (the only place it exists). A row no longer in the status its
// action left it in (deleted, or moved on by a newer request) is left alone.
// MariaDB out of reach is a passing condition: the job stays in the
// processing list and runs again when it answers, the row still "pending".

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/handlers.h"
#include "agent/jobs/mariadb.h"
#include "agent/status.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"
#include "services/mysql_rules.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// What one action ends with: the row's new status, or a refusal that fails it.
struct Outcome {
  std::string Failure;  // empty: done
};

// The three kinds of action share one path: read the row, stop unless it has the status this
// action expects, check the values, ask MariaDB what is there, change it, and write the result
// with finish. Two sorts of trouble are kept apart throughout. A failure text is final and goes
// into the row as "failed"; an error status returned early leaves the row untouched, so that the
// job can run again. Since a run can be cut off between the change and finish, each step has to
// cope with finding its own work already done.
class DatabaseActionHandler : public JobHandler {
 public:
  std::string Type() const override { return "database.action.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    const std::string action = PayloadString(ctx.Job, "action");
    std::string siteID = PayloadString(ctx.Job, "site_id");
    // The payload's site id comes first; the job's own is used only when the payload has none.
    if (siteID.empty() && ctx.Job.SiteID) siteID = *ctx.Job.SiteID;
    auto site = core::CanonicalUUID(siteID);
    if (!site) {
      // Returning success ends the job: running it again could not supply the missing id.
      logx::Printf("database.action: job {} names no site id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    // What MariaDB reports is acted on in later, separate commands, so the server's lock must
    // cover both. held lives until this coroutine ends, and the branches below await their work
    // before returning, which keeps the locks for all of it.
    std::vector<LockKey> keys{LockKey::Site(*site), LockKey::MariaDB()};
    auto held = co_await ctx.Lock.Acquire(keys);
    if (action == "create_database" || action == "delete_database") co_return co_await database(ctx, action, *site);
    if (action == "create_user" || action == "set_password" || action == "delete_user")
      co_return co_await account(ctx, action, *site);
    if (action == "assign_user") co_return co_await assign(ctx, *site);
    logx::Printf("database.action: job {} has the unknown action \"{}\"; dropped", logx::Escaped(ctx.Job.ID),
                 logx::Escaped(action));
    co_return core::Status{};
  }

 private:
  // Runs a script; nullopt on success, else the failure text. An error
  // (not a text) when MariaDB cannot be reached: the job waits for it.
  static asio::awaitable<core::Result<std::optional<std::string>>> run(JobContext& ctx, const SqlScript& s,
                                                                       std::string* output = nullptr) {
    // There are three results: an error when the client did not start or the server is out of
    // reach, a text when MariaDB refused the script, and nullopt on success. Callers must test the
    // outer result before the inner one. output is written only on success.
    auto r = co_await ctx.Run.Run(MariadbCommand(ctx.Programs, ctx.Host, s));
    if (!r.Started || MariadbUnreachable(r))
      co_return core::Fail(r.Describe("mariadb (the server is out of reach; the job waits for it)"));
    if (!r.Ok()) co_return std::optional<std::string>(r.Describe("mariadb"));
    if (output) *output = r.Output;
    co_return std::optional<std::string>{};
  }

  // Moves the row to its final status (done) or to "failed" with the text.
  static asio::awaitable<core::Status> finish(JobContext& ctx, const std::string& table, const std::string& id,
                                              const std::string& from, const std::string& failure, bool deletes,
                                              bool password = false) {
    // The update names the status the row had when it was read. The number of rows changed is not
    // looked at, so a row that has moved on meanwhile is no error.
    GuardedUpdate u(table, id);
    u.From(std::vector<std::string>{from});
    // A failure outranks deletes: a drop that MariaDB refused leaves the row "failed" and without
    // a deletion time. Both successful ways clear the error text of an earlier attempt.
    if (!failure.empty()) {
      u.To(status::kFailed).Set("error_message", RowText(failure));
    } else if (deletes) {
      u.To(status::kDeleted).Set("error_message", db::Param(std::nullopt)).SetNow("deleted_at");
    } else {
      u.To(status::kActive).Set("error_message", db::Param(std::nullopt));
      if (password) u.SetNow("password_updated_at");
    }
    auto n = co_await u.Run(ctx.Db);
    if (!n) co_return std::unexpected(n.error());
    co_return core::Status{};
  }

  asio::awaitable<core::Status> database(JobContext& ctx, const std::string& action, const std::string& site) {
    auto id = core::CanonicalUUID(PayloadString(ctx.Job, "database_id"));
    if (!id) co_return core::Status{};
    // The site id in the condition ties the row to the site whose lock is held; a database id
    // belonging to another site finds no row, and the job ends without touching anything.
    auto rows = co_await ctx.Db.Query(
        "SELECT name, charset, db_collation, status FROM site_databases "
        "WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
        *id, site);
    if (!rows) co_return core::FailWrap("read site database: ", rows.error());
    if (rows->empty()) co_return core::Status{};
    const auto& r = (*rows)[0];
    const std::string name = r.String(0), charset = r.String(1), collation = r.String(2), st = r.String(3);
    const bool create = action == "create_database";
    const std::string expected = create ? status::kPending : status::kDeleting;
    // A second delivery of a finished create finds the row active instead of pending and stops
    // here.
    if (st != expected) co_return core::Status{};

    std::string failure;
    if (auto ok = CheckDatabaseName("name", name); !ok) failure = ok.error().text;
    if (failure.empty() && create) {
      if (!services::IsMySQLName(charset))
        failure = fmt::format("charset \"{}\" is not 1 to 64 letters, digits or underscores", logx::Escaped(charset));
      else if (!services::IsMySQLName(collation))
        failure = fmt::format("collation \"{}\" is not 1 to 64 letters, digits or underscores",
                              logx::Escaped(collation));
    }
    if (failure.empty()) {
      std::string out;
      auto ran = co_await run(ctx, DatabaseFactsScript(name, charset, collation), &out);
      if (!ran) co_return std::unexpected(ran.error());
      if (*ran) failure = **ran;
      // Starts as a valid, empty result; the tests below look at failure first, so facts is never
      // read after a failed parse.
      core::Result<DatabaseFacts> facts = DatabaseFacts{};
      if (failure.empty()) {
        facts = ParseDatabaseFacts(out);
        if (!facts) failure = facts.error().text;
      }
      // This test comes before any change: a database without the panel's mark is neither adopted
      // by a create nor dropped by a delete, even when a row carries its name.
      if (failure.empty() && facts->Exists && !facts->Marked) {
        failure = fmt::format("database {} exists on the MariaDB server and was not made by the panel; it is left "
                              "alone", name);
      } else if (failure.empty() && create && !facts->CollationKnown) {
        failure = fmt::format("collation {} is not one of MariaDB's collations of the charset {}", collation,
                              charset);
      } else if (failure.empty() && create && !facts->Exists) {
        // When the database exists and is marked, no branch applies and the row simply becomes
        // active. That is the case after a run that created it but was cut off before finish.
        auto made = co_await run(ctx, CreateDatabaseScript(name, charset, collation, *id));
        if (!made) co_return std::unexpected(made.error());
        if (*made) {
          failure = **made;
          // The mark went in before the statement that failed: take it out.
          auto undo = co_await run(ctx, UnmarkScript("database", name, ""));
          if (!undo) co_return std::unexpected(undo.error());
        }
      } else if (failure.empty() && !create && (facts->Exists || facts->Marked)) {
        auto dropped = co_await run(ctx, DropDatabaseScript(name));
        if (!dropped) co_return std::unexpected(dropped.error());
        if (*dropped) failure = **dropped;
      }
    }
    co_return co_await finish(ctx, "site_databases", *id, expected, failure, !create);
  }

  asio::awaitable<core::Status> account(JobContext& ctx, const std::string& action, const std::string& site) {
    auto id = core::CanonicalUUID(PayloadString(ctx.Job, "user_id"));
    if (!id) co_return core::Status{};
    auto rows = co_await ctx.Db.Query(
        "SELECT username, host, status FROM site_database_users "
        "WHERE id = $1::uuid AND site_id = $2::uuid AND deleted_at IS NULL",
        *id, site);
    if (!rows) co_return core::FailWrap("read site database user: ", rows.error());
    if (rows->empty()) co_return core::Status{};
    const auto& r = (*rows)[0];
    const std::string username = r.String(0), host = r.String(1), st = r.String(2);
    // Each action has its own starting status, so a late "set_password" job cannot act on an
    // account that is already being deleted.
    const std::string expected = action == "create_user"    ? status::kPending
                                 : action == "set_password" ? status::kUpdating
                                                            : status::kDeleting;
    if (st != expected) co_return core::Status{};
    // The password exists only in the job; passed exactly as received.
    const std::string password = PayloadString(ctx.Job, "password");

    std::string failure;
    if (auto ok = CheckAccount(username, host); !ok) failure = ok.error().text;
    // Checked before MariaDB is asked anything, so that no account is made or changed with an
    // empty password. A deletion needs none.
    if (failure.empty() && action != "delete_user" && password.empty()) failure = "the job carries no password";
    if (failure.empty()) {
      std::string out;
      auto ran = co_await run(ctx, AccountFactsScript(username, host), &out);
      if (!ran) co_return std::unexpected(ran.error());
      if (*ran) failure = **ran;
      core::Result<AccountFacts> facts = AccountFacts{};
      if (failure.empty()) {
        facts = ParseAccountFacts(out);
        if (!facts) failure = facts.error().text;
      }
      const std::string who = fmt::format("account '{}'@'{}'", username, host);
      std::optional<SqlScript> script;
      // Left empty on purpose: it ends the chain once something has failed, so that the branches
      // below read facts only when they were parsed.
      if (!failure.empty()) {
      } else if (facts->Exists && !facts->Marked) {
        failure = who + " exists on the MariaDB server and was not made by the panel; it is left alone";
      } else if (action == "create_user") {
        // Already made by an earlier run of this job: its password is set again.
        script = facts->Exists ? SetPasswordScript(username, host, password)
                               : CreateUserScript(username, host, password, *id);
      } else if (action == "set_password") {
        // Unlike a create, a password change does not make a missing account; the row fails
        // instead.
        if (!facts->Exists) failure = who + " does not exist on the MariaDB server";
        else script = SetPasswordScript(username, host, password);
      } else if (facts->Exists || facts->Marked) {
        script = DropUserScript(username, host);
      }
      // With no failure, script is empty only when a deletion found neither account nor mark;
      // finish then records it as deleted.
      if (script) {
        auto done = co_await run(ctx, *script);
        if (!done) co_return std::unexpected(done.error());
        if (*done) {
          failure = **done;
          // Only a failed creation takes the mark back. If the account existed, the script merely
          // set its password, and removing the mark would turn the panel's own account into a
          // foreign one that later jobs refuse to touch.
          if (action == "create_user" && !facts->Exists) {
            auto undo = co_await run(ctx, UnmarkScript("user", username, host));
            if (!undo) co_return std::unexpected(undo.error());
          }
        }
      }
    }
    // The last argument stamps the time of the password change, for a new account as well as for a
    // changed password; finish ignores it when there is a failure.
    co_return co_await finish(ctx, "site_database_users", *id, expected, failure, action == "delete_user",
                              action != "delete_user");
  }

  asio::awaitable<core::Status> assign(JobContext& ctx, const std::string& site) {
    auto id = core::CanonicalUUID(PayloadString(ctx.Job, "grant_id"));
    if (!id) co_return core::Status{};
    // The joins do not filter out deleted databases or accounts but return that as a column. A
    // grant on a deleted one is thus found and fails with a reason, where a filter would leave its
    // row pending for good.
    auto rows = co_await ctx.Db.Query(
        "SELECT g.status, g.privileges, d.name, d.status, d.deleted_at IS NULL, u.username, u.host, u.status, "
        "u.deleted_at IS NULL FROM site_database_grants g JOIN site_databases d ON d.id = g.database_id "
        "JOIN site_database_users u ON u.id = g.user_id "
        "WHERE g.id = $1::uuid AND g.site_id = $2::uuid AND g.deleted_at IS NULL",
        *id, site);
    if (!rows) co_return core::FailWrap("read site database grant: ", rows.error());
    if (rows->empty()) co_return core::Status{};
    const auto& r = (*rows)[0];
    if (r.String(0) != status::kPending) co_return core::Status{};
    const std::vector<std::string> asked = r.TextArray(1);
    const std::string database = r.String(2), username = r.String(5), host = r.String(6);

    std::string failure;
    auto privileges = GrantPrivileges(asked);
    if (!privileges) failure = privileges.error().text;
    if (failure.empty())
      if (auto ok = CheckDatabaseName("database", database); !ok) failure = ok.error().text;
    if (failure.empty())
      if (auto ok = CheckAccount(username, host); !ok) failure = ok.error().text;
    // Being present is not enough: a database still pending, or an account whose password is just
    // being changed, fails the grant, and the text gives the status found.
    if (failure.empty() && (!r.Bool(4) || r.String(3) != status::kActive))
      failure = fmt::format("database {} is not active (status {})", database, r.String(3));
    if (failure.empty() && (!r.Bool(8) || r.String(7) != status::kActive))
      failure = fmt::format("account '{}'@'{}' is not active (status {})", username, host, r.String(7));
    if (failure.empty()) {
      // Both objects must be the panel's: a grant changes them.
      std::string dbOut, userOut;
      // The charset and collation are fixed because only the Exists and Marked facts matter here;
      // whether the collation is known is not looked at.
      auto d = co_await run(ctx, DatabaseFactsScript(database, "utf8mb4", "utf8mb4_bin"), &dbOut);
      if (!d) co_return std::unexpected(d.error());
      if (*d) failure = **d;
      std::optional<std::string> u;
      if (failure.empty()) {
        auto ua = co_await run(ctx, AccountFactsScript(username, host), &userOut);
        if (!ua) co_return std::unexpected(ua.error());
        if (*ua) failure = **ua;
      }
      if (failure.empty()) {
        // Parsed only after both queries have succeeded, since a failed one leaves its output
        // empty.
        auto df = ParseDatabaseFacts(dbOut);
        auto uf = ParseAccountFacts(userOut);
        if (!df) failure = df.error().text;
        else if (!uf) failure = uf.error().text;
        else if (!df->Exists || !df->Marked)
          failure = fmt::format("database {} is not one the panel made on the MariaDB server", database);
        else if (!uf->Exists || !uf->Marked)
          failure = fmt::format("account '{}'@'{}' is not one the panel made on the MariaDB server", username, host);
      }
      if (failure.empty()) {
        // No earlier step asks whether the grant is already in place, so a job that was cut off
        // before finish sends this script again.
        auto g = co_await run(ctx, AssignScript(database, username, host, *privileges));
        if (!g) co_return std::unexpected(g.error());
        if (*g) failure = **g;
      }
    }
    // Success makes the grant active; this action neither deletes a row nor stamps a password
    // change.
    co_return co_await finish(ctx, "site_database_grants", *id, status::kPending, failure, false);
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewDatabaseActionHandler() { return std::make_unique<DatabaseActionHandler>(); }

}  // namespace agent::jobs
