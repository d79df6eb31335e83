/*
 * Runs one query for all requested tasks and hands its rows out through a map from task id to
 * result position, so results follow the request's order, not the query's.
 */
#include "services/provisioning_steps.h"

#include <unordered_map>

#include <fmt/format.h>

namespace services {

namespace asio = boost::asio;

asio::awaitable<core::Result<std::vector<TaskSteps>>> ReadStepsOfTasks(db::Pool& db, std::string_view stepTable,
                                                                     std::vector<std::string> taskIDs,
                                                                     StepReader read) {
  std::vector<TaskSteps> out(taskIDs.size());
  if (taskIDs.empty()) co_return out;
  std::unordered_map<std::string, size_t> index;
  // For a repeated id, emplace keeps the first position: with {A, A} the rows go to entry 0 and
  // entry 1 stays empty.
  for (size_t i = 0; i < taskIDs.size(); ++i) index.emplace(taskIDs[i], i);

  // The table name becomes part of the SQL text, so it must never come from user input.
  std::string sql = fmt::format(
      "SELECT {}, {} FROM {} WHERE task_id = ANY($1::uuid[]) "
      "ORDER BY task_id, step_order ASC",
      models::StepTaskColumns::kList, models::UserProvisioningStepColumns::kList, stepTable);
  auto rows = co_await db.Query(sql, taskIDs);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    // The task id comes first, apart from the record, so that a row that
    // fails to read is charged to its own task.
    auto taskID = models::ReadStepTaskID(row);
    // Without an id the failure has no task to be charged to, so the whole call fails.
    if (!taskID) co_return std::unexpected(std::move(taskID.error()));
    auto it = index.find(*taskID);
    if (it == index.end()) continue;
    TaskSteps& entry = out[it->second];
    // Keeps the first failure; steps read before it stay in the entry.
    if (entry.failure) continue;
    auto step = read(row, models::StepTaskColumns::kCount);
    if (!step) {
      entry.failure = std::move(step.error());
      continue;
    }
    entry.steps.push_back(std::move(*step));
  }
  co_return out;
}

}  // namespace services
