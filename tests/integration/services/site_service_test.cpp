// Site lookups against a real PostgreSQL: who reaches which site, what a
// deleted or foreign site looks like, and the owner's disk quota.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "core/uuid.h"
#include "db/postgres.h"
#include "events/job_outbox.h"
#include "events/redis_event_adapter.h"
#include "services/site_service.h"
#include "support/database.h"

namespace {

namespace asio = boost::asio;

using testsupport::Await;

// Seeds real account and site rows, then checks what SiteService answers about them. SetUp builds
// the service over a database pool, the two helpers insert rows and return their ids, and the
// tests pass those ids back through the service. Await drives every coroutine on the fixture's one
// io_context, and the ids kept in users_ tell TearDown what to delete.
class SiteLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string url = testsupport::DatabaseURL();
    if (url.empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    auto pg = db::Postgres::NewPostgres(url);
    ASSERT_TRUE(pg) << pg.error().text;
    db_ = *pg;
    redis::Options ro;
    ro.host = "127.0.0.1";
    ro.port = 1;  // never dialled: lookups do not queue jobs
    adapter_ = events::NewRedisEventAdapter(redis::Client::Create(ro), events::RedisEventConfig{});
    outbox_ = std::make_unique<events::JobOutbox>(io_.get_executor(), db_->SharedPool(), *adapter_);
    sites_ = std::make_unique<services::SiteService>(db_->pool(), *outbox_);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, and db_ is then still null.
    if (!db_) return;
    // Rows that name the account go before the account itself, so a foreign key cannot block the
    // last delete. Results are dropped: a failed delete does not fail the test.
    for (const auto& id : users_) {
      (void)Await(io_, db_->pool().Exec("DELETE FROM sites WHERE owner_id = $1::uuid", id));
      (void)Await(io_, db_->pool().Exec("DELETE FROM account_runtime WHERE account_id = $1::uuid", id));
      (void)Await(io_, db_->pool().Exec("DELETE FROM user_account WHERE id = $1::uuid", id));
    }
  }

  std::string user(double storageGB = 0, std::optional<int64_t> quotaMB = std::nullopt, bool deleted = false) {
    std::string name = "lookup-" + core::NewUUID().substr(0, 8);
    // The CASE has no ELSE, so a live account gets a NULL deleted_at.
    auto row = Await(io_, db_->pool().QueryRow(
                            "INSERT INTO user_account (username, password_hash, account_storage_gb, deleted_at) "
                            "VALUES ($1, 'x', $2, CASE WHEN $3::boolean THEN now() END) RETURNING id::text",
                            name, storageGB, deleted));
    EXPECT_TRUE(row) << row.error().text;
    std::string id = row->String(0);
    // Recorded before the second insert, so the account is still removed if the runtime row fails.
    users_.push_back(id);
    auto rt = Await(io_, db_->pool().Exec(
                           "INSERT INTO account_runtime (account_id, system_username, disk_quota_mb) "
                           "VALUES ($1::uuid, $2, $3::bigint)",
                           id, name, quotaMB));
    EXPECT_TRUE(rt) << rt.error().text;
    return id;
  }

  // The site's id is not recorded; TearDown finds it by owner_id, so the owner must come from
  // user().
  std::string site(const std::string& owner, bool deleted = false) {
    auto row = Await(io_, db_->pool().QueryRow(
                            "INSERT INTO sites (domain, owner_id, deleted_at) "
                            "VALUES ($1, $2::uuid, CASE WHEN $3::boolean THEN now() END) RETURNING id::text",
                            core::NewUUID() + ".example.com", owner, deleted));
    EXPECT_TRUE(row) << row.error().text;
    return row->String(0);
  }

  // Members are destroyed in reverse order, so the service goes before the outbox, and the outbox
  // before the adapter, pool and io_context it was built on. Keep this order.
  asio::io_context io_;
  std::shared_ptr<db::Postgres> db_;
  std::unique_ptr<events::RedisEventAdapter> adapter_;
  std::unique_ptr<events::JobOutbox> outbox_;
  std::unique_ptr<services::SiteService> sites_;
  std::vector<std::string> users_;
};

TEST_F(SiteLookupTest, AdministratorsReachEveryLiveSiteOthersOnlyTheirOwn) {
  std::string alice = user(), bob = user();
  std::string mine = site(alice), gone = site(alice, true);

  auto own = Await(io_, sites_->GetAccessibleSite(mine, alice, "user"));
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->ID, mine);
  EXPECT_EQ(own->OwnerID, alice);
  EXPECT_FALSE(own->OwnerUsername.empty());
  // Bob does not own the site, so only his role can let him in.
  EXPECT_TRUE(Await(io_, sites_->GetAccessibleSite(mine, bob, "system_admin")));

  // A foreign, a deleted and an unknown site look the same: not found.
  struct Case {
    std::string site, user, role;
  } cases[] = {{mine, bob, "user"}, {mine, bob, "System_Admin"}, {gone, alice, "user"},
               {gone, bob, "system_admin"}, {core::NewUUID(), alice, "system_admin"}};
  // "System_Admin" is refused, so the role is matched with its exact case. The deleted site is
  // tried as its owner and as an administrator, since neither may reach it.
  for (const auto& c : cases) {
    auto r = Await(io_, sites_->GetAccessibleSite(c.site, c.user, c.role));
    ASSERT_FALSE(r) << c.site << " " << c.role;
    EXPECT_TRUE(core::Is(r.error(), core::kErrNoRows)) << r.error().text;
  }
  // An id that is not a UUID is PostgreSQL's error, passed on unchanged.
  auto bad = Await(io_, sites_->GetSiteByID("not-a-uuid"));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(core::Is(bad.error(), core::kErrNoRows));
  // PostgreSQL names the type in its message for a malformed value, so the word "uuid" shows the
  // text came through.
  EXPECT_NE(bad.error().text.find("uuid"), std::string::npos) << bad.error().text;
}

TEST_F(SiteLookupTest, DiskQuotaPrefersAccountStorageThenRuntimeQuota) {
  struct Case {
    double storageGB;
    std::optional<int64_t> quotaMB;
    bool deleted;
    int64_t want;
  } cases[] = {
      {1.5, 100, false, 1610612736},  // account storage wins, truncated toward zero
      {0, 100, false, 104857600},
      {0, std::nullopt, false, 0},
      {-2, -5, false, 0},
      {3, 100, true, 0},  // a deleted owner has no quota
  };
  // The expected bytes use binary units: 1.5 × 1024³ = 1610612736 and 100 × 1024² = 104857600.
  // Negative values count as unset, so -2 GB with -5 MB gives 0.
  for (const auto& c : cases) {
    auto q = Await(io_, sites_->GetOwnerDiskQuotaBytes(user(c.storageGB, c.quotaMB, c.deleted)));
    ASSERT_TRUE(q) << q.error().text;
    EXPECT_EQ(*q, c.want) << c.storageGB << " GB";
  }
  // Unlike a site lookup, an unknown owner is a success with 0, not kErrNoRows.
  auto missing = Await(io_, sites_->GetOwnerDiskQuotaBytes(core::NewUUID()));
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0);
}

}  // namespace
