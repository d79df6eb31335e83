/*
 * Writes and reads back the progress records of certificate requests: a task and its ordered
 * steps. The two create methods fill in a fresh record, insert it through the caller's transaction
 * and return that same record, so nothing is kept until the caller commits; the task comes first,
 * because its id goes into each step. The read methods use the pool instead, fetching tasks first
 * and attaching their steps by task id. The helpers pass database errors on bare, and the public
 * methods add a prefix that tells which stage failed.
 */
#include "services/ssl_provisioning_service.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/time.h"
#include "core/uuid.h"
#include "services/provisioning_steps.h"

namespace services {

namespace asio = boost::asio;

namespace {

// The SQL of the tasks and their steps. Tasks and steps are only created and
// read here; the node agent updates the rows.

// Database errors come back as they are.
asio::awaitable<core::Status> createTask(db::Tx& tx, models::SslProvisioningTask task) {
  // The task parameter is this coroutine's own copy, so the bound fields stay alive while the
  // insert is suspended and the caller still has its record to return.
  auto st = co_await tx.Exec(
      "INSERT INTO ssl_provisioning_task (id, site_id, node_id, status, progress, created_at, updated_at) "
      "VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5, $6::timestamptz, $7::timestamptz)",
      task.ID, task.SiteID, task.NodeID, task.Status, task.Progress, task.CreatedAt, task.UpdatedAt);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

asio::awaitable<core::Status> createStep(db::Tx& tx, models::SslProvisioningStep step) {
  // Our writer cannot fail on an object, so there is no marshal error.
  std::string payload = json::Serialize(json::SortedKeys(step.Payload));
  // The payload travels as JSON text and is cast to jsonb by the statement; the local string lives
  // in the coroutine frame until the insert has finished.
  auto st = co_await tx.Exec(
      "INSERT INTO ssl_provisioning_step (id, task_id, step_key, step_name, status, step_order, progress, "
      "payload, created_at, updated_at) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8::jsonb, $9::timestamptz, $10::timestamptz)",
      step.ID, step.TaskID, step.StepKey, step.StepName, step.Status, step.StepOrder, step.Progress, payload,
      step.CreatedAt, step.UpdatedAt);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

// The site's newest task without its steps; nullopt when it has none.
asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> getTaskBySiteID(db::Pool& pool,
                                                                                        std::string siteID) {
  // Formatted once, on the first call, and then reused. Only the model's column list is put into
  // the text; the site id is bound as a parameter.
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_task WHERE site_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
      models::SslProvisioningTaskColumns::kList);
  auto rows = co_await pool.Query(sql, siteID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadOptional(*rows, models::ReadSslProvisioningTask);
}

// The site's tasks without their steps, newest first.
asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>> getTasksBySiteID(db::Pool& pool,
                                                                                       std::string siteID,
                                                                                       int64_t limit,
                                                                                       int64_t offset) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_task WHERE site_id = $1::uuid ORDER BY created_at DESC "
      "LIMIT $2 OFFSET $3",
      models::SslProvisioningTaskColumns::kList);
  // With limit 20 and offset 40 this yields the 41st to the 60th newest task.
  auto rows = co_await pool.Query(sql, siteID, limit, offset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadSslProvisioningTask);
}

// The task's steps, step_order ascending.
asio::awaitable<core::Result<std::vector<models::SslProvisioningStep>>> getStepsByTaskID(db::Pool& pool,
                                                                                         std::string taskID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order ASC",
      models::SslProvisioningStepColumns::kList);
  auto rows = co_await pool.Query(sql, taskID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadSslProvisioningStep);
}

// The task with its steps; nullopt when there is no task with this id.
asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> getTaskWithSteps(db::Pool& pool,
                                                                                         std::string taskID) {
  static const std::string sql = fmt::format("SELECT {} FROM ssl_provisioning_task WHERE id = $1::uuid",
                                             models::SslProvisioningTaskColumns::kList);
  auto rows = co_await pool.Query(sql, taskID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto found = db::ReadOptional(*rows, models::ReadSslProvisioningTask);
  // Two cases leave here as they are: a row that could not be read, as an error, and no row at
  // all, as an empty optional. The task may be dereferenced only past this point.
  if (!found || !*found) co_return found;
  auto& task = *found;
  // A second statement outside any transaction, so the steps can be slightly newer than the task's
  // own status and progress.
  auto steps = co_await getStepsByTaskID(pool, task->ID);
  if (!steps) co_return std::unexpected(std::move(steps.error()));
  task->Steps = std::move(*steps);
  co_return std::optional<models::SslProvisioningTask>(std::move(*task));
}

}  // namespace

// Builds the record in memory and returns it after the insert; it is not read back from the
// database. The Steps field is left untouched, as steps are created by separate calls.
asio::awaitable<core::Result<models::SslProvisioningTask>> SslProvisioningService::CreateProvisioningTask(
    db::Tx& tx, std::string siteID) {
  models::SslProvisioningTask task;
  task.ID = core::NewUUID();
  task.SiteID = std::move(siteID);
  task.Status = "pending";
  task.Progress = 0;
  task.CreatedAt = core::Time::Now();
  // A second reading of the clock, so UpdatedAt can be a little later than CreatedAt even on a row
  // that nobody has changed.
  task.UpdatedAt = core::Time::Now();
  if (auto st = co_await createTask(tx, task); !st) co_return core::FailWrap("create provisioning task: ", st.error());
  co_return task;
}

// Must run in the transaction that created the task, or after that one has committed, since an
// uncommitted task is invisible to other transactions. The payload is stored per step and is not
// shared between them.
asio::awaitable<core::Result<models::SslProvisioningStep>> SslProvisioningService::CreateProvisioningStep(
    db::Tx& tx, std::string taskID, std::string stepKey, std::string stepName, int64_t order, boost::json::object payload) {
  models::SslProvisioningStep step;
  step.ID = core::NewUUID();
  step.TaskID = std::move(taskID);
  step.StepKey = std::move(stepKey);
  step.StepName = std::move(stepName);
  step.Status = "pending";
  // The caller's number is taken as it is; getStepsByTaskID sorts by it, so it alone decides the
  // order in which the steps are read back.
  step.StepOrder = order;
  step.Progress = 0;
  step.Payload = std::move(payload);
  step.CreatedAt = core::Time::Now();
  step.UpdatedAt = core::Time::Now();
  if (auto st = co_await createStep(tx, step); !st) co_return core::FailWrap("create provisioning step: ", st.error());
  co_return step;
}

// Takes the newest task first and then its steps, in two statements with their own error prefixes.
// A failure on the steps fails the whole call; the task is not returned without them.
asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>>
SslProvisioningService::GetProvisioningTaskForSite(std::string siteID) {
  auto task = co_await getTaskBySiteID(db_, std::move(siteID));
  if (!task) co_return core::FailWrap("get task by site: ", task.error());
  // No task is a successful answer with an empty optional, and the steps query is skipped because
  // there is no id to ask for.
  if (!*task) co_return std::move(*task);
  auto steps = co_await getStepsByTaskID(db_, (*task)->ID);
  if (!steps) co_return core::FailWrap("get steps: ", steps.error());
  (*task)->Steps = std::move(*steps);
  co_return std::move(*task);
}

asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>>
SslProvisioningService::GetProvisioningTasksForSite(std::string siteID, int64_t limit, int64_t offset) {
  auto tasks = co_await getTasksBySiteID(db_, std::move(siteID), limit, offset);
  if (!tasks) co_return core::FailWrap("get tasks: ", tasks.error());
  // An empty page ends here; the error text below uses ids.front(), which needs at least one id.
  if (tasks->empty()) co_return std::move(*tasks);

  // The steps of the whole page in one statement. A failure is charged to
  // the first task (in list order) it concerns: the statement's own failure
  // to the first task, a step that cannot be read to its task.
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  // Keeps ids in the order of the tasks: ids[i] belongs to (*tasks)[i], and the loop below relies
  // on the step results lining up the same way.
  for (const auto& t : *tasks) ids.push_back(t.ID);
  auto steps = co_await ReadStepsOfTasks(db_, "ssl_provisioning_step", ids, models::ReadSslProvisioningStep);
  if (!steps) co_return core::FailWrap(fmt::format("get steps for task {}: ", ids.front()), steps.error());
  // Goes in list order, so the first failure wins: if the steps of the second and fourth tasks
  // cannot be read, the loop stops at i = 1, names ids[1] and returns no page at all.
  for (size_t i = 0; i < tasks->size(); ++i) {
    auto& entry = (*steps)[i];
    if (entry.failure)
      co_return core::FailWrap(fmt::format("get steps for task {}: ", ids[i]), std::move(*entry.failure));
    (*tasks)[i].Steps = std::move(entry.steps);
  }
  co_return std::move(*tasks);
}

// A failure to read the steps carries the same "get task: " prefix as a failure to read the task,
// because getTaskWithSteps does both. Text that is not a UUID fails the cast in the statement and
// so gives an error, not nullopt.
asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> SslProvisioningService::GetProvisioningTask(
    std::string taskID) {
  auto task = co_await getTaskWithSteps(db_, std::move(taskID));
  if (!task) co_return core::FailWrap("get task: ", task.error());
  co_return std::move(*task);
}

}  // namespace services
