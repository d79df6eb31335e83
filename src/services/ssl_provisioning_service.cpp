/*
 * Creates and reads provisioning tasks and their ordered steps through one repository, adding a
 * context prefix to the errors that come back. The create methods build the whole record in memory
 * under a fresh UUID and hand that same object back once it is stored. A step refers to its task
 * by id, so the task is created first and its ID passed on. The reads differ in how steps arrive:
 * with the task, by a second lookup, or in one batch for a page of tasks.
 */
#include "services/ssl_provisioning_service.h"

#include <fmt/format.h>

#include "core/time.h"
#include "core/uuid.h"

namespace services {

namespace asio = boost::asio;

asio::awaitable<core::Result<models::SslProvisioningTask>> SslProvisioningService::CreateProvisioningTask(
    std::string siteID) {
  models::SslProvisioningTask task;
  task.ID = core::NewUUID();
  task.SiteID = std::move(siteID);
  task.Status = "pending";
  task.Progress = 0;
  task.CreatedAt = core::Time::Now();
  task.UpdatedAt = core::Time::Now();
  if (auto st = co_await repo_.CreateTask(task); !st) co_return core::FailWrap("create provisioning task: ", st.error());
  co_return task;
}

asio::awaitable<core::Result<models::SslProvisioningStep>> SslProvisioningService::CreateProvisioningStep(
    std::string taskID, std::string stepKey, std::string stepName, int64_t order, boost::json::object payload) {
  models::SslProvisioningStep step;
  step.ID = core::NewUUID();
  step.TaskID = std::move(taskID);
  step.StepKey = std::move(stepKey);
  step.StepName = std::move(stepName);
  step.Status = "pending";
  step.StepOrder = order;
  step.Progress = 0;
  step.Payload = std::move(payload);
  step.CreatedAt = core::Time::Now();
  // A second clock reading, so UpdatedAt can be slightly later than CreatedAt even on a new step.
  step.UpdatedAt = core::Time::Now();
  if (auto st = co_await repo_.CreateStep(step); !st) co_return core::FailWrap("create provisioning step: ", st.error());
  co_return step;
}

asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>>
SslProvisioningService::GetProvisioningTaskForSite(std::string siteID) {
  auto task = co_await repo_.GetTaskBySiteID(std::move(siteID));
  if (!task) co_return core::FailWrap("get task by site: ", task.error());
  // An empty optional is a success that means the site has no task. It must return here because
  // the step lookup below needs the task's ID.
  if (!*task) co_return std::move(*task);
  auto steps = co_await repo_.GetStepsByTaskID((*task)->ID);
  if (!steps) co_return core::FailWrap("get steps: ", steps.error());
  (*task)->Steps = std::move(*steps);
  co_return std::move(*task);
}

asio::awaitable<core::Result<std::vector<models::SslProvisioningTask>>>
SslProvisioningService::GetProvisioningTasksForSite(std::string siteID, int64_t limit, int64_t offset) {
  auto tasks = co_await repo_.GetTasksBySiteID(std::move(siteID), limit, offset);
  if (!tasks) co_return core::FailWrap("get tasks: ", tasks.error());
  // An empty page ends here. ids.front() in the error path below needs at least one id.
  if (tasks->empty()) co_return std::move(*tasks);

  // The steps of the whole page in one statement. A failure is charged to
  // the first task (in list order) it concerns: the statement's own failure
  // to the first task, a step that cannot be read to its task.
  std::vector<std::string> ids;
  ids.reserve(tasks->size());
  for (const auto& t : *tasks) ids.push_back(t.ID);
  auto steps = co_await repo_.GetStepsByTaskIDs(ids);
  if (!steps) co_return core::FailWrap(fmt::format("get steps for task {}: ", ids.front()), steps.error());
  // Entry i of the answer belongs to ids[i], and so to task i. This relies on the repository
  // returning one entry per id in the order asked, because the index is not checked: for tasks A
  // and B, entry 0 goes to A and entry 1 to B.
  for (size_t i = 0; i < tasks->size(); ++i) {
    auto& entry = (*steps)[i];
    if (entry.failure)
      co_return core::FailWrap(fmt::format("get steps for task {}: ", ids[i]), std::move(*entry.failure));
    (*tasks)[i].Steps = std::move(entry.steps);
  }
  co_return std::move(*tasks);
}

asio::awaitable<core::Result<std::optional<models::SslProvisioningTask>>> SslProvisioningService::GetProvisioningTask(
    std::string taskID) {
  auto task = co_await repo_.GetTaskWithSteps(std::move(taskID));
  if (!task) co_return core::FailWrap("get task: ", task.error());
  co_return std::move(*task);
}

}  // namespace services
