// The backup and database handlers against the real test database, on a
// temporary root prefix and a fake runner: no tar, zstd or mariadb runs.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/job.h"
#include "agent/jobs/handlers.h"
#include "agent/jobs/mariadb.h"
#include "db/pool.h"
#include "support/agent_db_test.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Await;
using testsupport::WriteFile;
using testsupport::FakeRunner;

// Gives the element after the first one equal to flag. The bound i + 1 < size keeps the read
// inside the list, so a flag in last place, an absent flag or an empty list gives an empty string:
// {"-q", "-o", "/x"} with "-o" gives "/x".
std::string optionValue(const agent::Command& c, const std::string& flag) {
  for (size_t i = 0; i + 1 < c.Options.size(); ++i)
    if (c.Options[i] == flag) return c.Options[i + 1];
  return {};
}

// Each test gets one applied site, shop.test, as a row and as files under the temporary root.
// Tests call a handler directly through run(), without Redis or a consumer, then read the outcome
// from the row and from the commands the fake runner recorded.
class AgentData : public testsupport::AgentDbTest {
 protected:
  // Rows that carry a site's or a user's id are deleted before sites and user_account, so that
  // nothing still refers to a site or a user when its turn comes.
  AgentData()
      : AgentDbTest("qm-agent-data", "the backup root is made root's: needs root",
                    {"DELETE FROM site_backups", "DELETE FROM site_database_grants", "DELETE FROM site_database_users",
                     "DELETE FROM site_databases", "DELETE FROM nginx_managed_sites", "DELETE FROM sites",
                     "DELETE FROM user_account"}) {}

  void SetUp() override {
    AgentDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the pool is used.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string owner = AliceRow();
    ASSERT_FALSE(owner.empty());
    auto s = Await(pool->QueryRow(
        "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, config_status) VALUES ('shop.test', "
        "$1::uuid, 'static', '/home/alice/sites/shop.test/public_html', '/home/alice/sites/shop.test/logs', "
        "'applied') RETURNING id::text",
        owner));
    ASSERT_TRUE(s) << s.error().text;
    site = s->String(0);
    // These paths repeat the docroot and log_dir of the row above, mapped below the temporary root
    // by host.Host; the row itself holds them without that prefix.
    WriteFile(host.Host("/home/alice/sites/shop.test/public_html/index.html"), "hi");
    fs::create_directories(host.Host("/home/alice/sites/shop.test/logs"));
    fs::create_directories(host.StateDir());
  }
  void TearDown() override {
    // The other agent tests of this program delete sites: nothing of ours may hold on to them.
    if (!IsSkipped()) {
      EmptyTables({"DELETE FROM site_backups", "DELETE FROM site_database_grants", "DELETE FROM site_database_users",
                   "DELETE FROM site_databases"});
    }
    AgentDbTest::TearDown();
  }

  // The returned status tells whether the handler is done with the job, not whether the work
  // succeeded: a backup that failed for good still returns success and has its failure in the row.
  // The fixture's site id replaces any site_id in the payload.
  core::Status run(std::unique_ptr<agent::JobHandler> h, boost::json::object payload, int64_t maxRetries = 0) {
    events::Event e;
    e.Type = h->Type();
    e.ID = "job-1";
    e.MaxRetries = maxRetries;
    payload["site_id"] = site;
    e.Payload = std::move(payload);
    agent::JobContext ctx{e, *pool, runner, host, tools, locks, config};
    return Await(h->Handle(ctx));
  }

  std::string backupRow() {
    auto r = Await(pool->QueryRow("INSERT INTO site_backups (site_id) VALUES ($1::uuid) RETURNING id::text", site));
    EXPECT_TRUE(r) << r.error().text;
    return r->String(0);
  }

  // Returns {status, error text}, with a NULL error read as "" so that both can be compared as
  // strings. The table name is joined into the SQL because an identifier cannot be a bound
  // parameter; the callers pass literals.
  std::vector<std::string> status(const std::string& table, const std::string& id) {
    auto r = Await(pool->QueryRow(
        "SELECT status, COALESCE(error_message, '') FROM " + table + " WHERE id = $1::uuid", id));
    EXPECT_TRUE(r) << r.error().text;
    return {r->String(0), r->String(1)};
  }

  size_t ran(const std::string& program) const {
    size_t n = 0;
    // The comparison adds 1 or 0, and the program must match by its full path.
    for (const auto& c : runner.commands) n += c.Program == program;
    return n;
  }

  std::string site;
};

// What tar and zstd would write, so that the handler finds its files.
agent::RunResult fakeArchiver(const agent::Command& c) {
  // A command that redirects its output gets its file from here, while zstd names its own with -o.
  // The seven bytes of "ARCHIVE" are what the size and checksum of the completed row are computed
  // from.
  if (!c.StdoutFile.empty()) WriteFile(c.StdoutFile, "TAR");
  if (c.Program == "/usr/bin/zstd") WriteFile(optionValue(c, "-o"), "ARCHIVE");
  return FakeRunner::Exit(0);
}

TEST_F(AgentData, ABackupIsRenamedIntoPlaceAndItsRowCompleted) {
  runner.answer = fakeArchiver;
  const std::string id = backupRow();
  ASSERT_TRUE(run(agent::jobs::NewSiteBackupHandler(), {{"backup_id", id}}));
  // Compared ahead of the status, so that a failed run prints the handler's error text first.
  EXPECT_EQ(status("site_backups", id)[1], "");
  auto r = Await(pool->QueryRow(
      "SELECT status, file_path, file_size, checksum, completed_at IS NOT NULL FROM site_backups WHERE id = $1::uuid",
      id));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->String(0), "completed");
  const std::string path = r->String(1);
  // The row keeps the path as the host sees it, without the temporary root; host.Host adds the
  // root again for the file check below.
  EXPECT_TRUE(path.starts_with("/var/lib/quelmarin/backups/" + site + "/shop.test-")) << path;
  EXPECT_TRUE(path.ends_with(".tar.zst")) << path;
  // The length of "ARCHIVE".
  EXPECT_EQ(r->Int(2), 7);
  // sha256("ARCHIVE")
  EXPECT_EQ(r->String(3), "sha256:b22a9799327ae5c2ede95de1e1943426c145a79ec6f6735b3465b5e0127715cc");
  EXPECT_TRUE(r->Bool(4));
  EXPECT_TRUE(fs::is_regular_file(host.Host(path)));
  // The staging folder went; the site's files were read as their owner.
  EXPECT_EQ(std::distance(fs::directory_iterator(host.BackupRoot() + "/" + site), fs::directory_iterator()), 1);
  // Fatal, because the next checks index into the list.
  ASSERT_GE(runner.commands.size(), 3u);
  EXPECT_EQ(runner.commands[0].Program, "/usr/bin/tar");
  EXPECT_EQ(runner.commands[0].Uid, 20001u);
  // The operands carry no leading slash: they are the site's two folders relative to the root.
  EXPECT_EQ(runner.commands[0].Operands,
            (std::vector<std::string>{"home/alice/sites/shop.test/public_html", "home/alice/sites/shop.test/logs"}));
  // Mode 0700: neither the group nor others can list or enter the backup root.
  EXPECT_EQ(fs::status(host.BackupRoot()).permissions(), fs::perms::owner_all);
}

TEST_F(AgentData, AFailingBackupIsTriedAgainThenFailsWithTheTextAndLeavesNothing) {
  // Part of the output is written before the failure, so the folder is empty at the end only if
  // the handler removes what a failed attempt left.
  runner.answer = [](const agent::Command& c) {
    if (!c.StdoutFile.empty()) WriteFile(c.StdoutFile, "half");
    return FakeRunner::Exit(2, "tar: home/alice: Cannot open: Permission denied");
  };
  const std::string id = backupRow();
  // One retry means two attempts, both inside this single Handle call, which is why tar ran twice
  // and the text says "attempt 2 of 2".
  ASSERT_TRUE(run(agent::jobs::NewSiteBackupHandler(), {{"backup_id", id}}, 1));
  EXPECT_EQ(ran("/usr/bin/tar"), 2u);
  EXPECT_EQ(status("site_backups", id),
            (std::vector<std::string>{"failed", "attempt 2 of 2: tar of the site's files: exit status 2: tar: "
                                                "home/alice: Cannot open: Permission denied"}));
  EXPECT_TRUE(fs::is_empty(host.BackupRoot() + "/" + site));
  // A finished row is not done again.
  ASSERT_TRUE(run(agent::jobs::NewSiteBackupHandler(), {{"backup_id", id}}, 1));
  EXPECT_EQ(ran("/usr/bin/tar"), 2u);
}

TEST_F(AgentData, ADiskThatFillsWhileCompressingLeavesNoPartOfTheArchive) {
  // Only compression fails: every other command falls through to fakeArchiver and succeeds, so a
  // finished tar is there to be cleaned up beside the half archive.
  runner.answer = [](const agent::Command& c) {
    if (c.Program == "/usr/bin/zstd") {
      WriteFile(optionValue(c, "-o"), "half an archive");
      return FakeRunner::Exit(1, "zstd: error 70 : Write error : cannot write block : No space left on device");
    }
    return fakeArchiver(c);
  };
  const std::string id = backupRow();
  ASSERT_TRUE(run(agent::jobs::NewSiteBackupHandler(), {{"backup_id", id}}));
  // With no retries allowed the text carries no "attempt n of m" prefix.
  EXPECT_EQ(status("site_backups", id),
            (std::vector<std::string>{"failed", "zstd: exit status 1: zstd: error 70 : Write error : cannot write "
                                                "block : No space left on device"}));
  EXPECT_TRUE(fs::is_empty(host.BackupRoot() + "/" + site));
}

TEST_F(AgentData, AHostileSiteRowFailsTheBackupBeforeAnythingIsRead) {
  runner.answer = fakeArchiver;
  ASSERT_TRUE(Await(pool->Exec("UPDATE sites SET docroot = '/etc' WHERE id = $1::uuid", site)));
  const std::string id = backupRow();
  // Three retries are allowed, yet no command may run at all: the docroot is refused before tar is
  // reached.
  ASSERT_TRUE(run(agent::jobs::NewSiteBackupHandler(), {{"backup_id", id}}, 3));
  auto st = status("site_backups", id);
  EXPECT_EQ(st[0], "failed");
  EXPECT_NE(st[1].find("/etc"), std::string::npos) << st[1];
  EXPECT_TRUE(runner.commands.empty());
}

// Adds database rows and a scripted MariaDB: facts() sets what the server reports, created()
// counts the CREATE DATABASE scripts it was sent.
class AgentDatabases : public AgentData {
 protected:
  std::string databaseRow(const std::string& name) {
    auto r = Await(pool->QueryRow(
        "INSERT INTO site_databases (site_id, name) VALUES ($1::uuid, $2) RETURNING id::text", site, name));
    EXPECT_TRUE(r) << r.error().text;
    return r->String(0);
  }
  // Answers the facts query with `facts`, every other script with success.
  void facts(std::string answer) {
    // The text is captured by value because the runner keeps the lambda after this method returns.
    // A later call replaces the whole answer but leaves the recorded commands.
    runner.answer = [answer](const agent::Command& c) {
      if (c.Stdin.find("SELECT (SELECT COUNT(*)") != std::string::npos) return FakeRunner::Exit(0, answer);
      return FakeRunner::Exit(0);
    };
  }
  // Counts over everything recorded since the test began, so a refused second request shows as a
  // count that stays at 1.
  size_t created() const {
    size_t n = 0;
    for (const auto& c : runner.commands) n += c.Stdin.find("CREATE DATABASE `") != std::string::npos;
    return n;
  }
};

TEST_F(AgentDatabases, ADatabaseIsMadeOnlyWhereNoneOfAnotherMakerExists) {
  // This answer and the one for theirs_db differ only in the first of three tab-separated values:
  // with 0 the database is made, with 1 it is refused.
  facts("0\t0\t1\n");
  const std::string made = databaseRow("shop_db");
  ASSERT_TRUE(run(agent::jobs::NewDatabaseActionHandler(),
                  {{"action", "create_database"}, {"database_id", made}, {"name", "ignored"}}));
  EXPECT_EQ(status("site_databases", made), (std::vector<std::string>{"active", ""}));
  EXPECT_EQ(created(), 1u);

  facts("1\t0\t1\n");
  const std::string theirs = databaseRow("theirs_db");
  ASSERT_TRUE(run(agent::jobs::NewDatabaseActionHandler(), {{"action", "create_database"}, {"database_id", theirs}}));
  EXPECT_EQ(status("site_databases", theirs)[0], "failed");
  EXPECT_NE(status("site_databases", theirs)[1].find("was not made by the panel"), std::string::npos);
  EXPECT_EQ(created(), 1u);

  // Names MariaDB keeps for itself never reach it, whatever the row says.
  const std::string hostile = databaseRow("shop_db2");
  ASSERT_TRUE(Await(pool->Exec("UPDATE site_databases SET name = 'quelmarin_panel' WHERE id = $1::uuid", hostile)));
  // The earlier cases left commands behind, so the check is that the number does not grow.
  const size_t before = runner.commands.size();
  ASSERT_TRUE(run(agent::jobs::NewDatabaseActionHandler(), {{"action", "create_database"}, {"database_id", hostile}}));
  EXPECT_EQ(status("site_databases", hostile)[0], "failed");
  EXPECT_EQ(runner.commands.size(), before);
}

TEST_F(AgentDatabases, MariadbOutOfReachLeavesTheRowPendingForTheNextTry) {
  runner.answer = [](const agent::Command&) {
    return FakeRunner::Exit(1, "ERROR 2002 (HY000): Can't connect to local server through socket");
  };
  const std::string id = databaseRow("later_db");
  // Here the status is a failure, unlike a refused request, which returns success with a failed
  // row. The untouched row and the failed status together let the same job be run again.
  EXPECT_FALSE(run(agent::jobs::NewDatabaseActionHandler(), {{"action", "create_database"}, {"database_id", id}}));
  EXPECT_EQ(status("site_databases", id), (std::vector<std::string>{"pending", ""}));
}

TEST_F(AgentDatabases, AServerWidePrivilegeInTheRowFailsTheGrantBeforeMariadbIsAsked) {
  // A passing run never uses this answer, since no command is issued.
  facts("1\t1\t1\n");
  const std::string d = databaseRow("shop_db");
  // The database and the user are both active, so what remains to refuse is the FILE in the
  // grant's privileges, which the error text must name.
  ASSERT_TRUE(Await(pool->Exec("UPDATE site_databases SET status = 'active' WHERE id = $1::uuid", d)));
  auto u = Await(pool->QueryRow("INSERT INTO site_database_users (site_id, username, status) VALUES ($1::uuid, "
                                "'shop_u', 'active') RETURNING id::text",
                                site));
  ASSERT_TRUE(u);
  auto g = Await(pool->QueryRow("INSERT INTO site_database_grants (site_id, database_id, user_id, privileges) "
                                "VALUES ($1::uuid, $2::uuid, $3::uuid, '{SELECT,FILE}') RETURNING id::text",
                                site, d, u->String(0)));
  ASSERT_TRUE(g);
  ASSERT_TRUE(run(agent::jobs::NewDatabaseActionHandler(), {{"action", "assign_user"}, {"grant_id", g->String(0)}}));
  EXPECT_EQ(status("site_database_grants", g->String(0))[0], "failed");
  EXPECT_NE(status("site_database_grants", g->String(0))[1].find("FILE"), std::string::npos);
  EXPECT_TRUE(runner.commands.empty());
}

}  // namespace
