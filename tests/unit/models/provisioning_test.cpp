/*
 * Builds provisioning tasks and steps by hand and compares their JSON as whole strings, so key
 * order and number format count as well as the values. One test sets as little as possible, the
 * other fills the optional fields. The fixture first puts the process in UTC, since the expected
 * times end in Z.
 */
#include "models/provisioning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/json.h"

namespace {

class ProvisioningJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // This changes the environment of the whole process and is not undone, so later tests in the
    // same program see UTC too.
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ value.
    tzset();
  }
};

const core::Time kT{1709618828, 0};  // 2024-03-05T06:07:08Z

TEST_F(ProvisioningJson, PendingTaskLeavesOutWhatIsAbsent) {
  models::UserProvisioningTask t;
  t.ID = "t";
  t.UserID = "u";
  t.Status = "pending";
  t.CreatedAt = t.UpdatedAt = kT;
  // Unset optional fields lose their keys, but a progress of 0 and an empty step list are still
  // written.
  EXPECT_EQ(json::Serialize(models::ToJson(t)),
            R"({"id":"t","user_id":"u","status":"pending","progress":0,)"
            R"("created_at":"2024-03-05T06:07:08Z","updated_at":"2024-03-05T06:07:08Z","steps":[]})");

  models::UserProvisioningStep s;
  s.ID = "s";
  s.TaskID = "t";
  s.StepKey = "create_linux_user";
  s.StepName = "Create Linux User";
  s.Status = "pending";
  s.StepOrder = 1;
  s.CreatedAt = s.UpdatedAt = kT;
  EXPECT_EQ(json::Serialize(models::ToJson(s)),
            R"({"id":"s","task_id":"t","step_key":"create_linux_user","step_name":"Create Linux User",)"
            R"("status":"pending","step_order":1,"progress":0,)"
            R"("created_at":"2024-03-05T06:07:08Z","updated_at":"2024-03-05T06:07:08Z"})");
}

TEST_F(ProvisioningJson, FinishedTaskWritesEveryField) {
  models::UserProvisioningStep s;
  s.ID = "s";
  s.TaskID = "t";
  s.StepKey = "k";
  s.StepName = "n";
  s.Status = "failed";
  s.StepOrder = 2;
  s.Progress = 50;
  s.Payload = boost::json::object{{"username", "alice"}};
  // An empty log that was set differs from one never set: its key must appear with an empty
  // string.
  s.OutputLog = "";
  s.ErrorMessage = "boom";
  s.StartedAt = kT;
  // One second and 500000000 nanoseconds after kT, which prints as 06:07:09.5Z.
  s.CompletedAt = core::Time{1709618829, 500000000};
  s.CreatedAt = s.UpdatedAt = kT;

  models::UserProvisioningTask t;
  t.ID = "t";
  t.UserID = "u";
  t.NodeID = "n-1";
  t.Status = "failed";
  t.Progress = 50;
  t.ErrorMessage = "boom";
  t.StartedAt = kT;
  t.CompletedAt = kT;
  t.CreatedAt = t.UpdatedAt = kT;
  // The step is copied here, so it must be complete before this line.
  t.Steps = {s};
  EXPECT_EQ(json::Serialize(models::ToJson(t)),
            R"({"id":"t","user_id":"u","node_id":"n-1","status":"failed","progress":50,"error_message":"boom",)"
            R"("started_at":"2024-03-05T06:07:08Z","completed_at":"2024-03-05T06:07:08Z",)"
            R"("created_at":"2024-03-05T06:07:08Z","updated_at":"2024-03-05T06:07:08Z","steps":[)"
            R"({"id":"s","task_id":"t","step_key":"k","step_name":"n","status":"failed","step_order":2,)"
            R"("progress":50,"payload":{"username":"alice"},"output_log":"","error_message":"boom",)"
            R"("started_at":"2024-03-05T06:07:08Z","completed_at":"2024-03-05T06:07:09.5Z",)"
            R"("created_at":"2024-03-05T06:07:08Z","updated_at":"2024-03-05T06:07:08Z"}]})");
}

}  // namespace
