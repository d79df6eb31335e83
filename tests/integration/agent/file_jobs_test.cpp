// The file job handlers against the real test database, on a temporary root
// prefix and a fake program runner (the archiver is played by the test):
// nothing of the host is touched and no real tar or zip runs.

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

constexpr uid_t kAlice = 20001;
constexpr const char* kUpload = "5d1c2b3a-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kTask = "7a6b5c4d-3e2f-4109-8a7b-6c5d4e3f2a10";

void writeFile(const std::string& p, const std::string& text, uid_t owner = 0) {
  testsupport::WriteFile(p, text);
  ::chown(p.c_str(), owner, owner);
}

// One site of the panel account alice with the folders site.config makes:
// the home and the folders on the way root's, the docroot alice's.
class AgentFileJobs : public testsupport::AgentDbTest {
 protected:
  AgentFileJobs()
      : AgentDbTest("qm-agent-file-jobs", "the file jobs become the site's owner: needs root",
                    {"DELETE FROM nginx_managed_sites", "DELETE FROM sites", "DELETE FROM user_account"}) {}

  void SetUp() override {
    AgentDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::chmod(host.Root.c_str(), 0755);
    std::string owner = AliceRow();
    ASSERT_FALSE(owner.empty());
    auto s = Await(pool->QueryRow(
        "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, config_status) VALUES ('a.example', "
        "$1::uuid, 'static', '/home/alice/sites/a.example/public_html', '/home/alice/sites/a.example/logs', "
        "'applied') RETURNING id::text",
        owner));
    ASSERT_TRUE(s) << s.error().text;
    siteID = s->String(0);
    docroot = host.Home("alice") + "/sites/a.example/public_html";
    fs::create_directories(docroot);
    ::chown(docroot.c_str(), kAlice, kAlice);
    outside = host.Host("/etc");
    fs::create_directories(outside);
    fs::create_directories(host.UploadSpool());
  }
  core::Status run(std::unique_ptr<agent::JobHandler> h, boost::json::object payload) {
    return AgentDbTest::run(std::move(h), std::move(payload), kTask);
  }

  boost::json::object upload(const std::string& name, const std::string& target, int64_t size) {
    return {{"task_id", kTask},
            {"site_id", siteID},
            {"upload_id", kUpload},
            {"tmp_path", std::string("/var/lib/quelmarin/tmp/uploads/") + kUpload},
            {"target_relative_path", target},
            {"original_filename", name},
            {"size", size}};
  }
  std::string spoolFile() { return host.UploadSpool() + "/" + kUpload; }

  std::string siteID, docroot, outside;
};

TEST_F(AgentFileJobs, AnUploadLandsInTheSiteAsTheOwnerAndItsSpoolFileGoes) {
  writeFile(spoolFile(), "<p>hi</p>\n");
  ASSERT_TRUE(run(agent::jobs::NewFileUploadHandler(), upload("index.html", "/", 10)));
  EXPECT_EQ(ReadFile(docroot + "/index.html"), "<p>hi</p>\n");
  struct stat st {};
  ASSERT_EQ(::lstat((docroot + "/index.html").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kAlice);
  EXPECT_FALSE(fs::exists(spoolFile()));
  EXPECT_TRUE(runner.commands.empty());
}

// Hostile payloads and rows: the job ends (it is not repeated), nothing is
// written into the site or outside it, and the spool file stays for the
// janitor.
TEST_F(AgentFileJobs, HostileUploadsWriteNothing) {
  writeFile(outside + "/shadow", "0123456789");
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = listing();
  struct Case {
    const char* what;
    boost::json::object payload;
  };
  std::vector<Case> cases;
  auto p = upload("index.html", "/", 10);
  p["tmp_path"] = "/etc/shadow";
  cases.push_back({"a tmp_path outside the spool", p});
  p = upload("index.html", "/", 10);
  p["upload_id"] = "../../../../etc/shadow";
  cases.push_back({"an upload id that is a path", p});
  cases.push_back({"a target above the docroot", upload("index.html", "/../../..", 10)});
  cases.push_back({"a file name with a slash", upload("../../x", "/", 10)});
  cases.push_back({"a size other than the spool file's", upload("index.html", "/", 11)});
  p = upload("index.html", "/", 10);
  p["site_id"] = "not-a-site";
  cases.push_back({"no site id", p});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(spoolFile(), "0123456789");
    ASSERT_TRUE(run(agent::jobs::NewFileUploadHandler(), c.payload));
    EXPECT_TRUE(fs::is_empty(docroot));
    EXPECT_TRUE(fs::exists(spoolFile()));
  }
  // A docroot the row moved to /etc: the site fails its checks.
  ASSERT_TRUE(Await(pool->Exec("UPDATE sites SET docroot = '/etc' WHERE id = $1::uuid", siteID)));
  ASSERT_TRUE(run(agent::jobs::NewFileUploadHandler(), upload("shadow", "/", 10)));
  EXPECT_EQ(ReadFile(outside + "/shadow"), "0123456789");
  EXPECT_EQ(listing(), before);
}

TEST_F(AgentFileJobs, AnArchiveRunsAsTheOwnerWithTheExistingItemsAndTakesAFreeName) {
  writeFile(docroot + "/a.txt", "a", kAlice);
  fs::create_symlink("a.txt", docroot + "/link");
  writeFile(docroot + "/site.tar", "mine", kAlice);
  // The archiver as the test plays it: the archive under the name it was
  // given, in its working folder, owned by the user it ran as.
  runner.answer = [&](const agent::Command& c) {
    std::string out = c.Options.back();
    writeFile(c.WorkingDir + "/" + out, "archive", c.Uid.value_or(0));
    return testsupport::FakeRunner::Exit(0);
  };
  boost::json::object payload{{"task_id", kTask},
                              {"site_id", siteID},
                              {"target_relative_path", "/"},
                              {"items", boost::json::array{"a.txt", "link", "gone"}},
                              {"format", "tar"},
                              {"output_name", "site.tar"}};
  ASSERT_TRUE(run(agent::jobs::NewFileArchiveHandler(), payload));
  ASSERT_EQ(runner.commands.size(), 1u);
  const auto& c = runner.commands[0];
  EXPECT_EQ(agent::ArgvOf(c), (std::vector<std::string>{"/usr/bin/tar", "--create", "--force-local",
                                                        "--no-wildcards", "--file",
                                                        std::string(".qm-archive-") + kTask + ".tar", "--",
                                                        "a.txt", "link"}));
  EXPECT_EQ(c.Uid, kAlice);
  EXPECT_EQ(c.Gid, kAlice);
  EXPECT_EQ(c.WorkingDir, docroot);
  EXPECT_EQ(ReadFile(docroot + "/site.tar"), "mine");
  EXPECT_EQ(ReadFile(docroot + "/site (1).tar"), "archive");
  EXPECT_FALSE(fs::exists(docroot + "/.qm-archive-" + std::string(kTask) + ".tar"));

  // A failing archiver leaves no archive and no temporary behind.
  runner.answer = [&](const agent::Command& c) {
    writeFile(c.WorkingDir + "/" + c.Options.back(), "half", c.Uid.value_or(0));
    return testsupport::FakeRunner::Exit(2, "tar: a.txt: Cannot open");
  };
  payload["output_name"] = "other.tar";
  ASSERT_TRUE(run(agent::jobs::NewFileArchiveHandler(), payload));
  EXPECT_FALSE(fs::exists(docroot + "/other.tar"));
  EXPECT_FALSE(fs::exists(docroot + "/.qm-archive-" + std::string(kTask) + ".tar"));

  // zip gets its names on standard input; no item there: nothing runs.
  runner.commands.clear();
  payload["format"] = "zip";
  payload["output_name"] = "site.zip";
  payload["items"] = boost::json::array{"gone"};
  ASSERT_TRUE(run(agent::jobs::NewFileArchiveHandler(), payload));
  EXPECT_TRUE(runner.commands.empty());
  payload["items"] = boost::json::array{"a.txt", "link"};
  runner.answer = nullptr;
  ASSERT_TRUE(run(agent::jobs::NewFileArchiveHandler(), payload));
  ASSERT_EQ(runner.commands.size(), 1u);
  EXPECT_EQ(runner.commands[0].Program, "/usr/bin/zip");
  EXPECT_EQ(runner.commands[0].Stdin, "a.txt\nlink\n");
  EXPECT_EQ(runner.commands[0].Uid, kAlice);
  EXPECT_FALSE(fs::exists(docroot + "/site.zip"));  // the fake wrote nothing: no archive
}

}  // namespace
