// The job handlers against the real test database, on a temporary root
// prefix and a fake program runner: nothing of the host is touched and no
// real useradd, chpasswd or nginx runs.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/job.h"
#include "agent/jobs/handlers.h"
#include "db/pool.h"
#include "support/agent_db_test.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Await;
using testsupport::ReadFile;
using testsupport::WriteFile;

using testsupport::kAlicePasswd;

// Each test here inserts its rows straight into the database, calls one handler through run(), and
// then compares three things: the rows the handler left, the files under host.Root, and the
// commands the fake runner recorded. The handler's own return value says little, because a refused
// site or a failed step also ends with run() succeeding. The reason for a failure is therefore
// read from the row.
class AgentJobs : public testsupport::AgentDbTest {
 protected:
  // The handlers give folders to user ids such as 20001 and 20005, and changing a file's owner to
  // another account takes root on Linux.
  AgentJobs()
      : AgentDbTest("qm-agent-jobs", "the handlers hand folders to other accounts: needs root",
                    {"DELETE FROM nginx_managed_sites", "DELETE FROM nginx_reload_events",
                     "DELETE FROM nginx_config_backups", "DELETE FROM nginx_runtimes", "DELETE FROM sites",
                     "DELETE FROM user_account", "DELETE FROM server_nodes"}) {}

  void SetUp() override {
    AgentDbTest::SetUp();
    // A skip or a fatal failure in the base SetUp ends just that function, not this one. Without
    // this check the lines below would go on to use a host and a pool that may not be ready.
    if (IsSkipped() || HasFatalFailure()) return;
    // Both folders must exist before a test starts: some tests call fs::is_empty on them to prove
    // that nothing was written, and that call throws for a missing path.
    fs::create_directories(host.NginxSitesDir());
    fs::create_directories(host.HomeRoot());
    alice = ownerRow("alice");
  }
  void TearDown() override {
    // The reporter test makes the one live node of its own: leave none.
    EmptyTables({"DELETE FROM nginx_managed_sites", "DELETE FROM nginx_reload_events",
                 "DELETE FROM nginx_config_backups", "DELETE FROM nginx_runtimes", "DELETE FROM server_nodes"});
    AgentDbTest::TearDown();
  }

  // Makes a panel account and its account_runtime row, with the same name as system user and as
  // the folder under /home, and returns the user_account id as text. It checks with EXPECT because
  // the ASSERT macros cannot be used in a function that returns a value.
  std::string ownerRow(const std::string& name) {
    auto u = Await(pool->QueryRow(
        "INSERT INTO user_account (username, password_hash) VALUES ($1, 'x') RETURNING id::text", name));
    EXPECT_TRUE(u) << u.error().text;
    auto r = Await(pool->Exec("INSERT INTO account_runtime (account_id, system_username, home_dir) "
                              "VALUES ($1::uuid, $2, '/home/' || $2)",
                              u->String(0), name));
    EXPECT_TRUE(r) << r.error().text;
    return u->String(0);
  }

  std::string siteRow(const std::string& domain, const std::string& owner, const std::string& docroot = "",
                      const std::string& aliases = "{}") {
    auto s = Await(pool->QueryRow(
        "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, aliases, config_status) "
        "VALUES ($1, $2::uuid, 'static', $3, $4, $5::text[], 'generating') RETURNING id::text",
        domain, owner, docroot.empty() ? "/home/alice/sites/" + domain + "/public_html" : docroot,
        "/home/alice/sites/" + domain + "/logs", aliases));
    EXPECT_TRUE(s) << s.error().text;
    return s->String(0);
  }


  // The NULL columns of a site never applied arrive here as empty strings, and applied tells
  // whether last_applied_at is set, not what config_status says.
  struct SiteState {
    std::string status, error, hash;
    bool applied = false;
  };
  SiteState site(const std::string& id) {
    auto r = Await(pool->QueryRow(
        "SELECT config_status, COALESCE(config_error, ''), COALESCE(config_hash, ''), last_applied_at IS NOT NULL "
        "FROM sites WHERE id = $1::uuid",
        id));
    EXPECT_TRUE(r) << r.error().text;
    return {r->String(0), r->String(1), r->String(2), r->Bool(3)};
  }

  std::string alice;
};

using Argv = std::vector<std::string>;

TEST_F(AgentJobs, ASiteIsWrittenTestedReloadedAndAppliedOnceForAnUnchangedHash) {
  std::string id = siteRow("shop.example", alice, "", "{www.shop.example}");
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", false}}));
  auto s = site(id);
  EXPECT_EQ(s.status, "applied");
  EXPECT_EQ(s.error, "");
  EXPECT_EQ(s.hash.size(), 64u);
  EXPECT_TRUE(s.applied);
  std::string vhost = ReadFile(host.NginxSitesDir() + "/shop.example.conf");
  EXPECT_NE(vhost.find("server_name shop.example www.shop.example;"), std::string::npos);
  // The whole list is compared, so this fixes the order, the test before the reload, and also that
  // no other program ran.
  EXPECT_EQ(runner.Argvs(), (std::vector<Argv>{{"/usr/sbin/nginx", "-t"}, {"/usr/sbin/nginx", "-s", "reload"}}));
  struct stat st {};
  ASSERT_EQ(::stat((host.Root + "/home/alice/sites/shop.example/public_html").c_str(), &st), 0);
  // The docroot goes to alice's user id, while the logs folder beside it stays root's.
  EXPECT_EQ(st.st_uid, 20001u);
  ASSERT_EQ(::stat((host.Root + "/home/alice/sites/shop.example/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // The same job again: nothing changed, so nginx is left alone.
  runner.commands.clear();
  // The first run left 'applied' in the row. Putting 'generating' back makes the check below prove
  // that the second run wrote the status itself, even though it had no file to change.
  ASSERT_TRUE(Await(pool->Exec("UPDATE sites SET config_status = 'generating' WHERE id = $1::uuid", id)));
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", false}}));
  EXPECT_EQ(site(id).status, "applied");
  EXPECT_EQ(site(id).hash, s.hash);
  EXPECT_TRUE(runner.commands.empty());
}

// The end-to-end test's hostile rows: each fails with a clear text and
// leaves the machine as it was.
TEST_F(AgentJobs, HostileSiteRowsFailAndChangeNothing) {
  // This site is never run and has no vhost file, so the clash below can be found from its
  // database row alone.
  std::string other = siteRow("taken.example", alice);
  std::string etc = siteRow("etc.example", alice, "/etc");
  // The alias differs from the taken domain in case, and the expected error names it in lower
  // case: host names must be compared with case ignored.
  std::string clash = siteRow("clash.example", alice, "", "{TAKEN.example}");
  std::string rootOwned = siteRow("root.example", ownerRow("root"));
  (void)other;
  struct Case {
    std::string id, inError;
  };
  for (const Case& c : {Case{etc, "docroot \"/etc\""}, Case{clash, "taken.example is already"},
                        Case{rootOwned, "root is the name of a system account"}}) {
    // The job itself succeeds for a refused site. The refusal is reported through config_status
    // and config_error, which are read next.
    ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", c.id}, {"repair", false}}));
    auto s = site(c.id);
    EXPECT_EQ(s.status, "failed") << c.inError;
    EXPECT_NE(s.error.find(c.inError), std::string::npos) << s.error;
    EXPECT_FALSE(s.applied);
  }
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(fs::is_empty(host.NginxSitesDir()));
  // An empty home root shows that the checks come before any folder is made, not just before the
  // vhost is written.
  EXPECT_TRUE(fs::is_empty(host.HomeRoot()));
}

TEST_F(AgentJobs, ARefusedConfigurationPutsTheLastGoodFileBack) {
  std::string id = siteRow("blog.example", alice);
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", false}}));
  std::string good = ReadFile(host.NginxSitesDir() + "/blog.example.conf");
  // Switching the site off changes what is generated for it. With an unchanged configuration the
  // handler would leave nginx alone, and the refusal below would never be reached.
  ASSERT_TRUE(Await(pool->Exec(
      "UPDATE sites SET is_active = false, config_status = 'generating' WHERE id = $1::uuid", id)));
  // The first run's reload is still on record and would trip the loop at the end of this test.
  runner.commands.clear();
  runner.answer = [](const agent::Command& c) {
    if (c.Options == std::vector<std::string>{"-t"}) return testsupport::FakeRunner::Exit(1, "emerg: bad directive");
    return testsupport::FakeRunner::Exit(0);
  };
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", false}}));
  auto s = site(id);
  EXPECT_EQ(s.status, "failed");
  // The error text is built from the command, its exit status and its output, so the panel's user
  // sees nginx's own message.
  EXPECT_NE(s.error.find("nginx -t: exit status 1: emerg: bad directive"), std::string::npos) << s.error;
  EXPECT_EQ(ReadFile(host.NginxSitesDir() + "/blog.example.conf"), good);
  for (const auto& argv : runner.Argvs()) EXPECT_NE(argv, (Argv{"/usr/sbin/nginx", "-s", "reload"}));
}

TEST_F(AgentJobs, RepairRemovesVhostsOfSitesThatAreGone) {
  std::string id = siteRow("live.example", alice);
  // No row in sites has this domain, which is what makes the file a leftover. The .txt file has no
  // row either, but it is not a .conf file and has to survive the repair.
  WriteFile(host.NginxSitesDir() + "/gone.example.conf", "server {}\n");
  WriteFile(host.NginxSitesDir() + "/not-ours.txt", "x");
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", true}}));
  EXPECT_EQ(site(id).status, "applied");
  EXPECT_FALSE(fs::exists(host.NginxSitesDir() + "/gone.example.conf"));
  EXPECT_TRUE(fs::exists(host.NginxSitesDir() + "/live.example.conf"));
  EXPECT_TRUE(fs::exists(host.NginxSitesDir() + "/not-ours.txt"));
}

TEST_F(AgentJobs, ADeletedSiteLosesItsVhostAndItsFilesMoveAside) {
  std::string id = siteRow("old.example", alice);
  // A normal run first, so that the deletion has a real vhost and real folders to take away.
  ASSERT_TRUE(run(agent::jobs::NewSiteConfigHandler(), {{"site_id", id}, {"repair", false}}));
  WriteFile(host.Root + "/home/alice/sites/old.example/public_html/index.html", "hi");
  ASSERT_TRUE(Await(pool->Exec(
      "UPDATE sites SET deleted_at = now(), is_active = false, config_status = 'deleting' WHERE id = $1::uuid", id)));
  runner.commands.clear();
  ASSERT_TRUE(run(agent::jobs::NewSiteDeletionHandler(), {{"site_id", id}, {"domain", "old.example"}}));
  auto r = Await(pool->QueryRow("SELECT config_status FROM sites WHERE id = $1::uuid", id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(0), "deleted");
  EXPECT_FALSE(fs::exists(host.NginxSitesDir() + "/old.example.conf"));
  EXPECT_FALSE(fs::exists(host.Root + "/home/alice/sites/old.example"));
  bool found = false;
  // The search goes by file name through the whole tree, so the test does not depend on how the
  // folders under AsideDir are named.
  for (const auto& e : fs::recursive_directory_iterator(host.AsideDir()))
    if (e.path().filename() == "index.html") found = true;
  EXPECT_TRUE(found);
  EXPECT_EQ(runner.Argvs(), (std::vector<Argv>{{"/usr/sbin/nginx", "-t"}, {"/usr/sbin/nginx", "-s", "reload"}}));
}

// The ids of one provisioning task and of its steps, the latter in step_order, so steps[0] is
// create_linux_user.
struct Provisioning {
  std::string task;
  std::vector<std::string> steps;
};

class AgentProvisioning : public AgentJobs {
 protected:
  // Prepares a full provisioning run for one name: a passwd file, the account rows, the task with
  // its seven steps, and a runner that plays useradd. A test that wants other answers from the
  // runner must set them after this call, which installs its own.
  Provisioning task(const std::string& name) {
    fs::remove(host.EtcPasswd());
    // With root as the sole entry, the new name is unknown until the fake useradd adds it. The
    // name root, on the other hand, is already taken.
    WriteFile(host.EtcPasswd(), "root:x:0:0:root:/root:/bin/bash\n");
    std::string user = ownerRow(name);
    auto t = Await(pool->QueryRow(
        "INSERT INTO user_provisioning_task (user_id) VALUES ($1::uuid) RETURNING id::text", user));
    EXPECT_TRUE(t);
    Provisioning p{t->String(0), {}};
    const char* keys[] = {"create_linux_user",     "set_linux_password",    "create_home_directory",
                          "create_public_html_directory", "create_logs_directory", "create_ssh_directory",
                          "setup_permissions"};
    // The position in keys gives step_order, counted from 1. Every step carries the password, so
    // the later check that it is gone covers all seven payloads.
    for (int i = 0; i < 7; ++i) {
      auto s = Await(pool->QueryRow(
          "INSERT INTO user_provisioning_step (task_id, step_key, step_order, payload) "
          "VALUES ($1::uuid, $2, $3, jsonb_build_object('username', $4::text, 'password', 'S3cret pass!')) "
          "RETURNING id::text",
          p.task, keys[i], i + 1, name));
      EXPECT_TRUE(s) << s.error().text;
      p.steps.push_back(s->String(0));
    }
    // useradd, as the fake runs it: the account appears in the passwd file.
    runner.answer = [this](const agent::Command& c) {
      // The appended line is what gives the account its user id. The folder steps can then hand
      // over folders to 20005, the id the tests look for on disk. Other programs just succeed and
      // change nothing.
      if (c.Program == tools.Useradd) {
        std::ofstream(host.EtcPasswd(), std::ios::app)
            << c.Operands.at(0) << ":x:20005:20005:quelmarin hosting account:/home/" << c.Operands.at(0)
            << ":/usr/sbin/nologin\n";
      }
      return testsupport::FakeRunner::Exit(0);
    };
    return p;
  }
  std::vector<std::string> stepStatuses(const Provisioning& p) {
    auto rows = Await(pool->Query(
        "SELECT status FROM user_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order", p.task));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.String(0));
    return out;
  }
};

TEST_F(AgentProvisioning, SevenStepsCompleteThePasswordGoesByHashAndLeavesThePayloads) {
  auto p = task("carol");
  ASSERT_TRUE(run(agent::jobs::NewUserProvisioningHandler(), {{"task_id", p.task}}));
  EXPECT_EQ(stepStatuses(p), std::vector<std::string>(7, "completed"));
  auto t = Await(pool->QueryRow("SELECT status, progress FROM user_provisioning_task WHERE id = $1::uuid", p.task));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(0), "completed");
  EXPECT_EQ(t->Int(1), 100);
  // The jsonb operator ? asks whether the key exists, so a password merely set to null or to an
  // empty string would still be counted.
  auto left = Await(pool->QueryRow(
      "SELECT count(*) FROM user_provisioning_step WHERE task_id = $1::uuid AND payload ? 'password'", p.task));
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Int(0), 0);

  // Seven steps but two programs, useradd and then chpasswd: the folder and permission steps run
  // no command.
  ASSERT_EQ(runner.commands.size(), 2u);
  EXPECT_EQ(runner.commands[0].Operands, Argv{"carol"});
  const auto& chpasswd = runner.commands[1];
  EXPECT_EQ(agent::ArgvOf(chpasswd), (Argv{"/usr/sbin/chpasswd", "--encrypted"}));
  // With --encrypted, chpasswd takes a finished hash, and $ is how crypt hashes begin. The plain
  // password must appear neither on standard input nor in the arguments, which other users of a
  // machine can usually read in the process list.
  EXPECT_TRUE(chpasswd.Stdin.starts_with("carol:$"));
  EXPECT_EQ(chpasswd.Stdin.find("S3cret"), std::string::npos);
  for (const auto& a : agent::ArgvOf(chpasswd)) EXPECT_EQ(a.find("S3cret"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat((host.Root + "/home/carol/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 20005u);
  // The mask drops the file type bits from st_mode and keeps the permissions with the setuid,
  // setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((host.Root + "/home/carol").c_str(), &st), 0);
  // The home itself stays root's, while .ssh inside it belongs to the new account.
  EXPECT_EQ(st.st_uid, 0u);

  // Once done, the job again changes nothing.
  runner.commands.clear();
  ASSERT_TRUE(run(agent::jobs::NewUserProvisioningHandler(), {{"task_id", p.task}}));
  EXPECT_TRUE(runner.commands.empty());
}

TEST_F(AgentProvisioning, TheNameRootFailsTheFirstStepAndSkipsTheRest) {
  auto p = task("root");
  ASSERT_TRUE(run(agent::jobs::NewUserProvisioningHandler(), {{"task_id", p.task}}));
  // One failed step stops the run: the other six are marked skipped instead of staying open.
  auto want = std::vector<std::string>(7, "skipped");
  want[0] = "failed";
  EXPECT_EQ(stepStatuses(p), want);
  auto t = Await(pool->QueryRow(
      "SELECT status, COALESCE(error_message, '') FROM user_provisioning_task WHERE id = $1::uuid", p.task));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->String(0), "failed");
  EXPECT_NE(t->String(1).find("root is the name of a system account"), std::string::npos) << t->String(1);
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(fs::is_empty(host.HomeRoot()));
}

TEST_F(AgentProvisioning, AFailingProgramFailsItsStepWithItsOutput) {
  auto p = task("dora");
  // Replaces the answer task() installed, so no passwd entry appears and the very first program
  // fails.
  runner.answer = [](const agent::Command&) { return testsupport::FakeRunner::Exit(9, "useradd: cannot lock"); };
  ASSERT_TRUE(run(agent::jobs::NewUserProvisioningHandler(), {{"task_id", p.task}}));
  auto want = std::vector<std::string>(7, "skipped");
  want[0] = "failed";
  EXPECT_EQ(stepStatuses(p), want);
  auto s = Await(pool->QueryRow("SELECT error_message FROM user_provisioning_step WHERE id = $1::uuid", p.steps[0]));
  ASSERT_TRUE(s);
  // The first "useradd" is the program's name put in front by the agent, the second comes from the
  // program's output.
  EXPECT_EQ(s->String(0), "useradd: exit status 9: useradd: cannot lock");
}

TEST_F(AgentJobs, DeprovisioningRemovesOnlyThePanelsAccountsAndKeepsTheHome) {
  fs::create_directories(host.Root + "/home/alice/public_html");
  ASSERT_TRUE(Await(pool->Exec("UPDATE user_account SET deleted_at = now() WHERE id = $1::uuid", alice)));
  ASSERT_TRUE(run(agent::jobs::NewUserDeprovisioningHandler(), {{"user_id", alice}, {"username", "alice"}}));
  // The account is locked and expired before it is removed. userdel gets no option to remove the
  // home, which is moved aside instead, and -- ends the options, so a name could not be read as
  // one.
  EXPECT_EQ(runner.Argvs(), (std::vector<Argv>{{"/usr/sbin/usermod", "--lock", "--expiredate", "1", "--", "alice"},
                                               {"/usr/sbin/userdel", "--", "alice"}}));
  EXPECT_FALSE(fs::exists(host.Root + "/home/alice"));
  EXPECT_FALSE(fs::is_empty(host.AsideDir()));

  // An account of the system's own under a panel user's name: left alone.
  runner.commands.clear();
  std::string bob = ownerRow("bob");
  // Name and home agree with the panel's rows for bob, so those two alone must not be enough to
  // remove an account. The entry differs from one the fake useradd writes in its user id, comment
  // and shell.
  std::ofstream(host.EtcPasswd(), std::ios::app) << "bob:x:1000:1000:Bob:/home/bob:/bin/bash\n";
  fs::create_directories(host.Root + "/home/bob");
  ASSERT_TRUE(Await(pool->Exec("UPDATE user_account SET deleted_at = now() WHERE id = $1::uuid", bob)));
  ASSERT_TRUE(run(agent::jobs::NewUserDeprovisioningHandler(), {{"user_id", bob}, {"username", "bob"}}));
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_TRUE(fs::exists(host.Root + "/home/bob"));
}

TEST_F(AgentJobs, RuntimeActionsRecordEventsAndTheRuntimesFields) {
  auto node = Await(pool->QueryRow(
      "INSERT INTO server_nodes (hostname, ip_address) VALUES ('n', '127.0.0.1') RETURNING id::text"));
  ASSERT_TRUE(node) << node.error().text;
  auto rt = Await(pool->QueryRow("INSERT INTO nginx_runtimes (node_id) VALUES ($1::uuid) RETURNING id::text",
                                 node->String(0)));
  ASSERT_TRUE(rt);
  std::string id = rt->String(0);
  runner.answer = [](const agent::Command& c) {
    // The handler takes detected_version from this output: "nginx version: nginx/1.22.1" becomes
    // 1.22.1.
    if (c.Options == std::vector<std::string>{"-V"})
      return testsupport::FakeRunner::Exit(0, "nginx version: nginx/1.22.1\nconfigure arguments: --prefix=/usr\n");
    return testsupport::FakeRunner::Exit(0);
  };
  ASSERT_TRUE(run(agent::jobs::NewNginxRuntimeActionHandler(),
                  {{"action", "reload"}, {"runtime_id", id}, {"triggered_by", "admin:x"}}));
  auto ev = Await(pool->QueryRow(
      "SELECT action_type, status, triggered_by, config_test_passed FROM nginx_reload_events WHERE runtime_id = $1::uuid",
      id));
  ASSERT_TRUE(ev) << ev.error().text;
  EXPECT_EQ(ev->String(0), "reload");
  EXPECT_EQ(ev->String(1), "success");
  EXPECT_EQ(ev->String(2), "admin:x");
  EXPECT_TRUE(ev->Bool(3));
  auto r = Await(pool->QueryRow(
      "SELECT last_reload_status, last_validation_status, detected_version, is_installed FROM nginx_runtimes "
      "WHERE id = $1::uuid",
      id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->String(0), "success");
  EXPECT_EQ(r->String(1), "success");
  EXPECT_EQ(r->String(2), "1.22.1");
  EXPECT_TRUE(r->Bool(3));

  // nginx -t refusing: the reload is not attempted and the event fails.
  runner.commands.clear();
  runner.answer = [](const agent::Command& c) {
    return testsupport::FakeRunner::Exit(c.Options == std::vector<std::string>{"-t"} ? 1 : 0, "emerg");
  };
  // This payload has no triggered_by, so the key is optional for the handler.
  ASSERT_TRUE(run(agent::jobs::NewNginxRuntimeActionHandler(), {{"action", "reload"}, {"runtime_id", id}}));
  for (const auto& argv : runner.Argvs()) EXPECT_NE(argv, (Argv{"/usr/sbin/nginx", "-s", "reload"}));
  // Counts by status because the event of the successful reload above is still in the table.
  auto failed = Await(pool->QueryRow(
      "SELECT count(*) FROM nginx_reload_events WHERE runtime_id = $1::uuid AND status = 'failed'", id));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Int(0), 1);

  // A backup: the archive of /etc/nginx, its row, and the runtime's last
  // good backup while the configuration passes.
  WriteFile(host.NginxConf(), "events {}\n");
  runner.answer = [](const agent::Command& c) {
    // The fourth option is the path of the archive to write. The fake must create it, since size
    // and checksum are taken from the file: "archive bytes" is 13 bytes long.
    if (c.Program == "/usr/bin/tar") WriteFile(c.Options.at(3), "archive bytes");
    return testsupport::FakeRunner::Exit(0);
  };
  ASSERT_TRUE(run(agent::jobs::NewNginxRuntimeActionHandler(), {{"action", "backup"}, {"runtime_id", id}}));
  auto b = Await(pool->QueryRow(
      "SELECT backup_path, checksum, total_size_bytes, file_count FROM nginx_config_backups WHERE runtime_id = $1::uuid",
      id));
  ASSERT_TRUE(b) << b.error().text;
  // The row holds the path as the host knows it, without the temporary root prefix.
  EXPECT_TRUE(b->String(0).starts_with("/var/lib/quelmarin/nginx-backups/nginx-"));
  // A SHA-256 digest is 32 bytes, so 64 hex digits follow the 7 characters of the prefix, 71 in
  // all.
  EXPECT_EQ(b->String(1).size(), std::string("sha256:").size() + 64);
  EXPECT_EQ(b->Int(2), 13);
  EXPECT_EQ(b->Int(3), 1);
  auto good = Await(pool->QueryRow("SELECT last_known_good_backup_path FROM nginx_runtimes WHERE id = $1::uuid", id));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->String(0), b->String(0));
}

}  // namespace
