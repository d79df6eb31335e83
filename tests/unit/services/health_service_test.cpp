#include "services/health_service.h"

#include <gtest/gtest.h>

namespace {

// Every pair of check results: only a failed database together with a
// missing agent is "unhealthy"; a database that is not configured is at
// worst "degraded", even with no agent.
TEST(OverallStatus, FollowsFromTheDatabaseAndTheAgent) {
  struct {
    const char* database;
    bool agent;
    const char* want;
  } cases[] = {
      {"connected", true, "healthy"},      {"connected", false, "degraded"},
      {"error", true, "degraded"},         {"error", false, "unhealthy"},
      {"not_configured", true, "degraded"}, {"not_configured", false, "degraded"},
  };
  for (const auto& c : cases) {
    services::DatabaseStatus db;
    db.Status = c.database;
    EXPECT_EQ(services::OverallStatus(db, c.agent), c.want) << c.database << ", agent " << c.agent;
  }
}

}  // namespace
