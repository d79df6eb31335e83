// The server node's key life cycle against a real PostgreSQL: what the
// credential table accepts after each step, and what a restart loads back.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "db/postgres.h"
#include "services/agent_service.h"
#include "services/node_service.h"
#include "support/database.h"

namespace {

namespace asio = boost::asio;

using testsupport::Await;

class NodeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = testsupport::DatabaseURL();
    if (url.empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    // The schema holds one live node, so tests that register one run one
    // at a time (ctest runs them side by side): an advisory lock, held by
    // the one connection of its own pool until the test ends.
    auto lock = db::Pool::Create(url, db::PoolOptions{.max_conns = 1});
    ASSERT_TRUE(lock) << lock.error().text;
    lock_ = *lock;
    ASSERT_TRUE(Await(io_, lock_->Exec("SELECT pg_advisory_lock(hashtext('qm-test-server-nodes'))")));
    auto pg = db::Postgres::NewPostgres(url);
    ASSERT_TRUE(pg) << pg.error().text;
    db_ = *pg;
    ASSERT_TRUE(Await(io_, db_->pool().Exec("DELETE FROM server_nodes")));
  }
  void TearDown() override {
    if (db_) (void)Await(io_, db_->pool().Exec("DELETE FROM server_nodes"));
    if (lock_) (void)Await(io_, lock_->Exec("SELECT pg_advisory_unlock(hashtext('qm-test-server-nodes'))"));
  }

  models::ServerNode node() {
    models::ServerNode n;
    n.Hostname = "node-1";
    n.NodeType = "single";
    n.IPAddress = "127.0.0.1";
    n.Port = 8443;
    n.BindAddress = "0.0.0.0";
    return n;
  }

  asio::io_context io_;
  std::shared_ptr<db::Pool> lock_;
  std::shared_ptr<db::Postgres> db_;
};

TEST_F(NodeServiceTest, KeyLifeCycleTakesEffectAtOnce) {
  services::AgentService agents;
  services::NodeService nodes(db_, agents);
  EXPECT_FALSE(*Await(io_, nodes.IsReady()));

  auto n = node();
  auto key = Await(io_, nodes.RegisterNode(n));
  ASSERT_TRUE(key) << key.error().text;
  EXPECT_EQ(key->size(), 71u);
  EXPECT_TRUE(*Await(io_, nodes.IsReady()));
  EXPECT_TRUE(agents.ValidateAgent(n.ID, *key));
  EXPECT_FALSE(agents.ValidateAgent(n.ID, n.APIKey)) << "the stored digest is not a key";

  auto fresh = Await(io_, nodes.RegenerateNodeToken(n.ID));
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_FALSE(agents.ValidateAgent(n.ID, *key));
  EXPECT_TRUE(agents.ValidateAgent(n.ID, **fresh));

  // A second service loading the table knows the regenerated key.
  services::AgentService reloaded;
  services::NodeService restarted(db_, reloaded);
  ASSERT_TRUE(Await(io_, restarted.LoadNodesIntoAgentService()));
  EXPECT_TRUE(reloaded.ValidateAgent(n.ID, **fresh));

  ASSERT_TRUE(Await(io_, nodes.RevokeNodeToken(n.ID)));
  EXPECT_FALSE(agents.ValidateAgent(n.ID, **fresh));
  EXPECT_TRUE(*Await(io_, nodes.IsReady())) << "a revoked node is still live";
  // A revoked row has no digest: loading it fails, as the start-up warning says.
  services::AgentService afterRevoke;
  services::NodeService restartedAgain(db_, afterRevoke);
  EXPECT_FALSE(Await(io_, restartedAgain.LoadNodesIntoAgentService()));

  auto listed = Await(io_, nodes.GetNodes());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Status, "offline");

  ASSERT_TRUE(Await(io_, nodes.DeleteNode(n.ID)));
  EXPECT_FALSE(*Await(io_, nodes.IsReady()));
  auto none = Await(io_, nodes.RegenerateNodeToken(n.ID));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "no key is handed out for a node without a live row";
}

// The insert of a registration that lost the race (both passed the check
// for a live node): only the first insert stands, and the second one fails
// with an identity the route answers 409 for.
TEST_F(NodeServiceTest, SecondLiveNodeIsRefusedByTheSchema) {
  services::AgentService agents;
  services::NodeService nodes(db_, agents);
  auto first = node();
  ASSERT_TRUE(Await(io_, nodes.RegisterNode(first)));

  auto second = node();
  second.Hostname = "node-2";
  auto refused = Await(io_, nodes.RegisterNode(second));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), services::kErrNodeAlreadyRegistered)) << refused.error().text;
  EXPECT_TRUE(refused.error().text.starts_with("failed to insert node: ")) << refused.error().text;
  auto listed = Await(io_, nodes.GetNodes());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].ID, first.ID);

  // Deleted nodes do not count: after a deletion a new one registers.
  ASSERT_TRUE(Await(io_, nodes.DeleteNode(first.ID)));
  auto third = node();
  EXPECT_TRUE(Await(io_, nodes.RegisterNode(third)));
}

// A revocation or deletion that arrives while a regeneration is between its
// row update and its credential table write must not end with a working
// key for a node whose row has none.
TEST_F(NodeServiceTest, RevokeOrDeleteDuringRegenerationLeavesNoLiveKey) {
  struct Case {
    const char* name;
    bool remove;  // delete, else revoke
  } cases[] = {{"revoke", false}, {"delete", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Await(io_, db_->pool().Exec("DELETE FROM server_nodes")));
    services::AgentService agents;
    services::NodeService nodes(db_, agents);
    auto n = node();
    ASSERT_TRUE(Await(io_, nodes.RegisterNode(n)));

    bool ended = false;
    // Outlives the coroutine it starts (the hook's frame does not).
    auto other = [&]() -> asio::awaitable<void> {
      core::Status st;
      if (c.remove) {
        st = co_await nodes.DeleteNode(n.ID);
      } else {
        st = co_await nodes.RevokeNodeToken(n.ID);
      }
      EXPECT_TRUE(st);
      ended = true;
    };
    nodes.SetRegenerateHook([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, other, [](std::exception_ptr e) { EXPECT_FALSE(e); });
      // Room for the other request to run to its end if nothing holds it.
      asio::steady_timer t(ex, std::chrono::milliseconds(300));
      co_await t.async_wait(asio::use_awaitable);
    });
    auto fresh = Await(io_, nodes.RegenerateNodeToken(n.ID));
    ASSERT_TRUE(fresh && *fresh);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(agents.ValidateAgent(n.ID, **fresh)) << "the node's row has no key, the table must not either";
    auto row = Await(io_, db_->pool().QueryRow(
                            "SELECT api_key IS NULL OR deleted_at IS NOT NULL FROM server_nodes WHERE id = $1::uuid", n.ID));
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->Bool(0));
  }
}

TEST_F(NodeServiceTest, HeartbeatAgeDecidesTheListedStatus) {
  services::AgentService agents;
  services::NodeService nodes(db_, agents);
  auto n = node();
  ASSERT_TRUE(Await(io_, nodes.RegisterNode(n)));
  struct Case {
    const char* age;
    const char* status;
  } cases[] = {{"0 seconds", "active"}, {"25 seconds", "active"}, {"35 seconds", "offline"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(Await(io_, db_->pool().Exec(
                             "UPDATE server_nodes SET last_heartbeat = now() - $1::interval", c.age)));
    auto listed = Await(io_, nodes.GetNodes());
    ASSERT_TRUE(listed);
    EXPECT_EQ((*listed)[0].Status, c.status) << c.age;
  }
  ASSERT_TRUE(Await(io_, nodes.UpdateHeartbeat(n.ID)));
  EXPECT_EQ((*Await(io_, nodes.GetNodes()))[0].Status, "active");
  EXPECT_FALSE(Await(io_, nodes.UpdateHeartbeat("not-a-uuid")));
}

}  // namespace
