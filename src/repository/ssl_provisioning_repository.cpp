/*
 * Reads and writes the rows of provisioning tasks and of the steps that belong to them, with
 * values bound as statement parameters rather than put into the text. Writes take ids and
 * timestamps ready-made from the caller. Reads select the models' column lists, and the matching
 * readers in models turn rows into records, so list and reader have to agree on column order. A
 * task and its steps come from separate statements, joined in memory by task id.
 */
#include "repository/ssl_provisioning_repository.h"

#include <unordered_map>

#include <fmt/format.h>

#include "core/json.h"

namespace repository {

namespace asio = boost::asio;

asio::awaitable<core::Status> SslProvisioningRepository::CreateTask(models::SslProvisioningTask task) {
  auto st = co_await db_.Exec(
      "INSERT INTO ssl_provisioning_task (id, site_id, node_id, status, progress, created_at, updated_at) "
      "VALUES ($1::uuid, $2::uuid, $3::uuid, $4, $5, $6::timestamptz, $7::timestamptz)",
      task.ID, task.SiteID, task.NodeID, task.Status, task.Progress, task.CreatedAt, task.UpdatedAt);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

// The task row is expected to exist already, and the step's place in later reads comes from
// StepOrder, not from the order of insertion.
asio::awaitable<core::Status> SslProvisioningRepository::CreateStep(models::SslProvisioningStep step) {
  // Our writer cannot fail on an object, so there is no marshal error.
  std::string payload = json::Serialize(json::SortedKeys(step.Payload));
  auto st = co_await db_.Exec(
      "INSERT INTO ssl_provisioning_step (id, task_id, step_key, step_name, status, step_order, progress, "
      "payload, created_at, updated_at) "
      "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6, $7, $8::jsonb, $9::timestamptz, $10::timestamptz)",
      step.ID, step.TaskID, step.StepKey, step.StepName, step.Status, step.StepOrder, step.Progress, payload,
      step.CreatedAt, step.UpdatedAt);
  if (!st) co_return std::unexpected(std::move(st.error()));
  co_return core::Status{};
}

asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> SslProvisioningRepository::GetTaskBySiteID(
    std::string siteID) {
  // Built once, on the first call; the text depends on nothing but the constant column list, so
  // later calls and other threads can share it.
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_task WHERE site_id = $1::uuid ORDER BY created_at DESC LIMIT 1",
      models::SslProvisioningTaskColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadOptional(*rows, models::ReadSslProvisioningTask);
}

asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>> SslProvisioningRepository::GetTasksBySiteID(
    std::string siteID, int64_t limit, int64_t offset) {
  // The creation-time order is what gives the offset its meaning: limit 10 with offset 20 returns
  // the 21st to 30th newest tasks.
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_task WHERE site_id = $1::uuid ORDER BY created_at DESC "
      "LIMIT $2 OFFSET $3",
      models::SslProvisioningTaskColumns::kList);
  auto rows = co_await db_.Query(sql, siteID, limit, offset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadSslProvisioningTask);
}

asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> SslProvisioningRepository::GetTaskWithSteps(
    std::string taskID) {
  static const std::string sql = fmt::format("SELECT {} FROM ssl_provisioning_task WHERE id = $1::uuid",
                                             models::SslProvisioningTaskColumns::kList);
  auto rows = co_await db_.Query(sql, taskID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto found = db::ReadOptional(*rows, models::ReadSslProvisioningTask);
  // Two early ends share this line: a row that could not be read returns its error, and an unknown
  // id returns an empty optional. Past it, task can be dereferenced.
  if (!found || !*found) co_return found;
  auto& task = *found;
  // A second statement outside any transaction opened here, so the steps may be slightly newer
  // than the task row read above.
  auto steps = co_await GetStepsByTaskID(task->ID);
  if (!steps) co_return std::unexpected(std::move(steps.error()));
  task->Steps = std::move(*steps);
  co_return std::optional<models::SslProvisioningTask>(std::move(*task));
}

asio::awaitable<core::Result<std::vector<models::SslProvisioningStep>>> SslProvisioningRepository::GetStepsByTaskID(
    std::string taskID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM ssl_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order ASC",
      models::SslProvisioningStepColumns::kList);
  auto rows = co_await db_.Query(sql, taskID);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return db::ReadAll(*rows, models::ReadSslProvisioningStep);
}

asio::awaitable<core::Result<std::vector<TaskSteps>>> SslProvisioningRepository::GetStepsByTaskIDs(
    std::vector<std::string> taskIDs) {
  // Sized up front so that a task without steps still has its empty entry, and out[i] belongs to
  // taskIDs[i].
  std::vector<TaskSteps> out(taskIDs.size());
  if (taskIDs.empty()) co_return out;
  std::unordered_map<std::string, size_t> index;
  // emplace keeps the first position of a repeated id, so the rows of that id go to its first
  // entry.
  for (size_t i = 0; i < taskIDs.size(); ++i) index.emplace(taskIDs[i], i);

  static const std::string sql = fmt::format(
      "SELECT task_id::text, {} FROM ssl_provisioning_step WHERE task_id = ANY($1::uuid[]) "
      "ORDER BY task_id, step_order ASC",
      models::SslProvisioningStepColumns::kList);
  // Ids are matched as text on the way back, and PostgreSQL prints a uuid in lower case with
  // hyphens; the caller's ids need that same spelling.
  auto rows = co_await db_.Query(sql, taskIDs);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    // The task id comes first, apart from the record, so that a row that
    // fails to read is charged to its own task.
    auto it = index.find(row.String(0));
    if (it == index.end()) continue;
    TaskSteps& entry = out[it->second];
    // The first failure of a task stands, and its later rows are skipped. Steps read before it
    // remain in the entry, so a caller has to look at failure before using steps.
    if (entry.failure) continue;
    // The record starts at column 1, because column 0 is the task id selected in front of it.
    auto step = models::ReadSslProvisioningStep(row, 1);
    if (!step) {
      entry.failure = std::move(step.error());
      continue;
    }
    entry.steps.push_back(std::move(*step));
  }
  co_return out;
}

}  // namespace repository
