// "user.provisioning.requested": the seven steps of the task, in order,
// each running -> completed | failed; after a failure the rest are skipped.
// Steps already completed (a job repeated after a restart) are not redone.

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "agent/jobs/accounts.h"
#include "agent/jobs/commands.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/host_files.h"
#include "agent/jobs/rows.h"
#include "agent/jobs/site_common.h"
#include "agent/jobs/site_layout.h"
#include "core/blocking.h"
#include "core/log.h"
#include "core/uuid.h"
#include "db/pool.h"

namespace agent::jobs {

namespace asio = boost::asio;

namespace {

// Runs a provisioning task as a resumable list of steps: Handle loads the task, locks the account
// name, claims the task and walks its steps in step_order, while runStep does the work of one
// step. Each outcome is written before the next step begins, so a repeated job continues after the
// last completed one. A step that fails ends up in the rows and the job itself succeeds; a
// database error is returned so that the job is tried again.
class UserProvisioningHandler : public JobHandler {
 public:
  std::string Type() const override { return "user.provisioning.requested"; }

  asio::awaitable<core::Status> Handle(JobContext& ctx) override {
    auto taskID = core::CanonicalUUID(PayloadString(ctx.Job, "task_id"));
    if (!taskID) {
      logx::Printf("user.provisioning: job {} names no task id; dropped", logx::Escaped(ctx.Job.ID));
      co_return core::Status{};
    }
    // The task, its live account and the account's system name: the row's
    // values, not the payload's.
    static const std::string taskSQL = fmt::format(
        "SELECT {} FROM user_provisioning_task t JOIN user_account u ON u.id = t.user_id AND u.deleted_at IS NULL "
        "LEFT JOIN account_runtime r ON r.account_id = u.id AND r.deleted_at IS NULL WHERE t.id = $1::uuid",
        ProvisioningTaskRowColumns::kList);
    auto rows = co_await ctx.Db.Query(taskSQL, *taskID);
    if (!rows) co_return core::FailWrap("read provisioning task: ", rows.error());
    auto task = db::ReadOptional(*rows, ReadProvisioningTaskRow);
    if (!task) co_return core::FailWrap("read provisioning task: ", task.error());
    if (!*task) co_return core::Status{};
    // A finished task is not reopened, so a job delivered twice does nothing the second time.
    if ((*task)->Status == "completed" || (*task)->Status == "failed") co_return core::Status{};
    std::string username = (*task)->SystemUsername, homeDir = (*task)->HomeDir;

    std::vector<LockKey> keys{LockKey::User(username)};
    // Held until Handle returns, so jobs that lock the same user name, such as its deprovisioning,
    // cannot run in between the steps.
    auto held = co_await ctx.Lock.Acquire(keys);

    // 'running' is accepted as well as 'pending' so that a task interrupted by a restart can be
    // taken up again; COALESCE keeps its first start time.
    auto start = co_await ctx.Db.Exec(
        "UPDATE user_provisioning_task SET status = 'running', started_at = COALESCE(started_at, now()), "
        "node_id = $2::uuid, error_message = NULL, updated_at = now() "
        "WHERE id = $1::uuid AND status IN ('pending', 'running')",
        *taskID, core::CanonicalUUID(ctx.Config.NodeID));
    if (!start) co_return core::FailWrap("start provisioning task: ", start.error());
    // The status was read before the lock was held. No row updated means the task was finished
    // while this job waited, so its steps are left alone.
    if (*start == 0) co_return core::Status{};

    static const std::string stepsSQL = fmt::format(
        "SELECT {} FROM user_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order",
        ProvisioningStepRowColumns::kList);
    auto steps = co_await ctx.Db.Query(stepsSQL, *taskID);
    if (!steps) co_return core::FailWrap("read provisioning steps: ", steps.error());
    auto list = db::ReadAll(*steps, ReadProvisioningStepRow);
    if (!list) co_return core::FailWrap("read provisioning steps: ", list.error());

    // The name is checked once for every step: a refused name fails the
    // first step that has not completed, and nothing runs.
    std::string refusal;
    if (auto st = CheckAccountName(username); !st) {
      refusal = st.error().text;
    } else if (homeDir != HomeOf(username)) {
      // The home recorded in the row must be exactly the one derived from the name, because the
      // steps below work from the name and do not use the recorded path.
      refusal = fmt::format("home_dir \"{}\" is not {}", logx::Escaped(homeDir), HomeOf(username));
    }

    std::string failure;
    size_t completed = 0;
    for (const auto& s : *list) {
      if (s.Status == "completed") {
        // Steps done by an earlier run count too, so the progress of a resumed task does not fall
        // back.
        ++completed;
        continue;
      }
      // The failure text doubles as the flag for skipping: once it is set, the remaining steps are
      // marked and not run.
      if (!failure.empty()) {
        auto skip = co_await ctx.Db.Exec(
            "UPDATE user_provisioning_step SET status = 'skipped', updated_at = now() "
            "WHERE id = $1::uuid AND status IN ('pending', 'running')",
            s.ID);
        if (!skip) co_return core::FailWrap("skip step: ", skip.error());
        continue;
      }
      auto run = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_step SET status = 'running', started_at = COALESCE(started_at, now()), "
          "error_message = NULL, updated_at = now() WHERE id = $1::uuid AND status IN ('pending', 'running')",
          s.ID);
      if (!run) co_return core::FailWrap("start step: ", run.error());

      std::string output;
      core::Status st;
      if (!refusal.empty()) {
        // A refused name takes the same path as a step that ran and failed, so it is recorded on
        // the step and the later ones are skipped.
        st = core::Fail(refusal);
      } else {
        auto r = co_await runStep(ctx, s, username, output);
        if (!r) co_return std::unexpected(r.error());  // the database: try the job again
        st = *r;
      }
      if (!st) {
        failure = st.error().text;
        auto f = co_await ctx.Db.Exec(
            "UPDATE user_provisioning_step SET status = 'failed', error_message = $2, output_log = $3, "
            "completed_at = now(), updated_at = now() WHERE id = $1::uuid AND status = 'running'",
            s.ID, RowText(failure), RowText(output));
        if (!f) co_return core::FailWrap("fail step: ", f.error());
        continue;
      }
      ++completed;
      auto ok = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_step SET status = 'completed', progress = 100, output_log = $2, "
          "completed_at = now(), updated_at = now() WHERE id = $1::uuid AND status = 'running'",
          s.ID, RowText(output));
      if (!ok) co_return core::FailWrap("complete step: ", ok.error());
      // Integer division rounds down: 3 of 7 steps give 300 / 7 = 42. The list has at least one
      // entry inside this loop, so the divisor is not zero.
      int64_t progress = int64_t(completed * 100 / list->size());
      auto prog = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_task SET progress = $2, updated_at = now() WHERE id = $1::uuid", *taskID,
          progress);
      if (!prog) co_return core::FailWrap("task progress: ", prog.error());
    }

    core::Result<int64_t> end;
    if (failure.empty()) {
      end = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_task SET status = 'completed', progress = 100, completed_at = now(), "
          "updated_at = now() WHERE id = $1::uuid AND status = 'running'",
          *taskID);
    } else {
      logx::Printf("user {}: provisioning failed: {}", logx::Escaped(username), logx::Escaped(failure));
      end = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_task SET status = 'failed', error_message = $2, completed_at = now(), "
          "updated_at = now() WHERE id = $1::uuid AND status = 'running'",
          *taskID, RowText(failure));
    }
    if (!end) co_return core::FailWrap("finish provisioning task: ", end.error());
    // A failed task also ends the job with success: the failure is in the rows, and repeating the
    // job would stop at the status check.
    co_return core::Status{};
  }

 private:
  // The outer Result is the database (retry the job); the inner Status the
  // step's own outcome.
  asio::awaitable<core::Result<core::Status>> runStep(JobContext& ctx, const ProvisioningStepRow& s, const std::string& username,
                                                      std::string& output) {
    if (s.Key == "create_linux_user") {
      auto read = [&] { return ReadSmallFile(ctx.Host.EtcPasswd()); };
      auto passwd = co_await blocking::Run(read);
      // Wrapped in Status so that it counts as the step's failure; a bare unexpected would fill
      // the outer Result and have the whole job tried again.
      if (!passwd) co_return core::Status(std::unexpected(passwd.error()));
      // An account that already exists is accepted if it is the panel's, which covers a run
      // stopped after useradd but before the step was marked completed. Any other account with
      // that name fails the step and is not taken over.
      if (auto e = FindPasswdEntry(passwd->value_or(""), username)) {
        if (!IsPanelAccount(*e))
          co_return core::Status(core::Fail(fmt::format("the account {} exists and was not made by the panel", username)));
        output = "account exists";
        co_return core::Status{};
      }
      auto cmd = UserAdd(ctx.Programs, username, HomeOf(username));
      // Set before the command runs, so output_log shows the command for a failed step as well.
      output = DescribeCommand(cmd);
      auto r = co_await ctx.Run.Run(cmd);
      if (!r.Ok()) co_return core::Status(core::Fail(r.Describe("useradd")));
      co_return core::Status{};
    }
    if (s.Key == "set_linux_password") {
      // The password is read from the step's row at the moment it is needed; neither the job nor
      // the loaded step list supplies it.
      auto row = co_await ctx.Db.QueryRow(
          "SELECT payload->>'password' FROM user_provisioning_step WHERE id = $1::uuid", s.ID);
      if (!row) co_return std::unexpected(core::Wrap("read step payload: ", row.error()));
      auto password = row->OptString(0);
      if (!password) co_return core::Status(core::Fail("the step payload holds no password"));
      auto hash = SystemPasswordHash(*password);
      if (!hash) co_return core::Status(std::unexpected(hash.error()));
      auto cmd = ChpasswdEncrypted(ctx.Programs, username, *hash);
      // The plain password is listed as a secret before the command is described, as that
      // description is stored in output_log.
      cmd.Secrets.push_back(*password);
      output = DescribeCommand(cmd);
      auto r = co_await ctx.Run.Run(cmd);
      if (!r.Ok()) co_return core::Status(core::Fail(r.Describe("chpasswd")));
      // Set: the plain password has no further use anywhere.
      auto strip = co_await ctx.Db.Exec(
          "UPDATE user_provisioning_step SET payload = payload - 'password', updated_at = now() "
          "WHERE task_id = (SELECT task_id FROM user_provisioning_step WHERE id = $1::uuid)",
          s.ID);
      // The update covers every step of the task, not just this one. If it fails, the error goes
      // to the outer Result, so the step is not marked completed while the password may still be
      // stored.
      if (!strip) co_return std::unexpected(core::Wrap("remove password: ", strip.error()));
      co_return core::Status{};
    }
    auto folders = [&]() -> core::Status {
      // The account has to exist by now, which is why the folder steps come after
      // create_linux_user in step order.
      auto ids = PanelAccountIds(ctx.Host, username);
      if (!ids) return std::unexpected(ids.error());
      auto plans = AccountFolderPlans(s.Key, username, *ids);
      // Keys not handled above all arrive here, so an empty plan is how an unknown step is
      // detected and failed.
      if (plans.empty()) return core::Fail(fmt::format("unknown step {}", logx::Escaped(s.Key)));
      for (const auto& p : plans) {
        // The first folder that fails ends the step. The output then lists the folders finished
        // before it, one per line, and is saved with the failure.
        if (auto st = EnsureFolders(ctx.Host.HomeRoot(), p.Rel, p.Steps); !st) return st;
        if (!output.empty()) output += "\n";
        output += "/home/" + p.Rel;
      }
      return {};
    };
    co_return co_await blocking::Run(folders);
  }
};

}  // namespace

std::unique_ptr<JobHandler> NewUserProvisioningHandler() { return std::make_unique<UserProvisioningHandler>(); }

}  // namespace agent::jobs
