/*
 * Runs EnsureFolders on a real temporary tree and reads the owners and modes back from disk. Each
 * call takes a base folder, a relative path and one FolderStep per path element, which holds the
 * owner, group and mode and says what to do when the folder exists. Two tests take their steps
 * from the plan functions; they need root because those plans give folders to other users. The
 * remaining tests run as anyone.
 */
#include "agent/jobs/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "agent/jobs/site_layout.h"

namespace {

using namespace agent::jobs;
namespace fs = std::filesystem;

// Each test gets its own base folder, so modes and links left by one cannot affect another.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qm-agent-folders-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }
  // Uses lstat, so a link would be reported as itself and not as its target. A missing path fails
  // the test but returns a zeroed struct, and the checks after it still run.
  struct stat info(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((base_ + "/" + rel).c_str(), &st), 0) << rel;
    return st;
  }
  AccountIds me() { return {::geteuid(), ::getegid()}; }
  std::string base_;
};

TEST_F(Folders, MissingFoldersAreMadeWithTheirRulesAndExistingOnesFixed) {
  // Step a belongs to the element "a" and step b to "a/b"; the list follows the path from the top
  // down.
  FolderStep a{{::geteuid(), ::getegid(), 0751}, Existing::kFix};
  FolderStep b{{::geteuid(), ::getegid(), 0700}, Existing::kFix};
  ASSERT_TRUE(EnsureFolders(base_, "a/b", {a, b}));
  EXPECT_EQ(info("a").st_mode & 07777, 0751u);
  EXPECT_EQ(info("a/b").st_mode & 07777, 0700u);
  ::chmod((base_ + "/a/b").c_str(), 0777);
  // a/b was opened to 0777, and kFix brings it back to 0700.
  ASSERT_TRUE(EnsureFolders(base_, "a/b", {a, b}));
  EXPECT_EQ(info("a/b").st_mode & 07777, 0700u);
  // Kept folders keep their mode.
  ::chmod((base_ + "/a/b").c_str(), 0755);
  b.IfExists = Existing::kKeep;
  ASSERT_TRUE(EnsureFolders(base_, "a/b", {a, b}));
  EXPECT_EQ(info("a/b").st_mode & 07777, 0755u);
}

// A user who swaps a folder for a link must not steer the agent anywhere:
// the walk fails at the link and the link's target gains nothing.
TEST_F(Folders, ALinkOnTheWayFailsAndItsTargetIsUntouched) {
  fs::create_directory(base_ + "/target");
  ::chmod((base_ + "/target").c_str(), 0700);
  fs::create_directory(base_ + "/home");
  fs::create_directory_symlink(base_ + "/target", base_ + "/home/sites");
  // The steps ask for 0777 while the target has 0700, so a mode set through the link would show in
  // the last check.
  FolderStep s{{::geteuid(), ::getegid(), 0777}, Existing::kFix};
  auto st = EnsureFolders(base_, "home/sites/x", {s, s, s});
  ASSERT_FALSE(st);
  // The error names the element where the walk stopped, not the whole path.
  EXPECT_NE(st.error().text.find("home/sites is not a folder"), std::string::npos) << st.error().text;
  EXPECT_FALSE(fs::exists(base_ + "/target/x"));
  EXPECT_EQ(info("target").st_mode & 07777, 0700u);
  // A file in place of a folder fails the same way.
  std::FILE* f = std::fopen((base_ + "/home/file").c_str(), "w");
  std::fclose(f);
  EXPECT_FALSE(EnsureFolders(base_, "home/file/x", {s, s, s}));
}

TEST_F(Folders, PathsWithDotsOrEmptyElementsAreRefused) {
  FolderStep s;
  // Such paths are refused, not normalised: "a//b" does not become "a/b".
  for (const char* rel : {"", "a/../b", "./a", "a//b", "a/", "/a"}) EXPECT_FALSE(EnsureFolders(base_, rel, {s, s})) << rel;
  EXPECT_EQ(PathElements("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

// Above nginx's log files only root may write: a log folder that another
// user owns, or that others may write, fails the site.
TEST_F(Folders, LogFoldersMustBeRootsAndWritableByRootOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as root";
  SiteRow r;
  r.ID = "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d";
  r.Domain = "example.com";
  r.OwnerSystemUsername = "alice";
  r.Stack = "static";
  r.Docroot = "/home/alice/sites/example.com/public_html";
  r.LogDir = "/home/alice/sites/example.com/logs";
  auto vetted = CheckSiteRow(r);
  ASSERT_TRUE(vetted);
  AccountIds ids{20001, 20001};
  // The plan's path starts at the user name, so base_ takes the place of /home here.
  auto doc = DocrootPlan(*vetted, ids);
  ASSERT_TRUE(EnsureFolders(base_, doc.Rel, doc.Steps));
  auto logs = LogDirPlan(*vetted, ids);
  // The docroot plan has already made alice, sites and example.com, so this walk meets existing
  // folders and adds only logs.
  ASSERT_TRUE(EnsureFolders(base_, logs.Rel, logs.Steps));
  EXPECT_EQ(info("alice").st_uid, 0u);
  EXPECT_EQ(info("alice").st_gid, 20001u);
  EXPECT_EQ(info("alice").st_mode & 07777, 0751u);
  // The site folder is root's, so the user cannot rename or replace logs inside it; only
  // public_html is the user's own.
  EXPECT_EQ(info("alice/sites/example.com").st_uid, 0u);
  EXPECT_EQ(info("alice/sites/example.com/public_html").st_uid, 20001u);
  EXPECT_EQ(info("alice/sites/example.com/public_html").st_mode & 07777, 0755u);
  EXPECT_EQ(info("alice/sites/example.com/logs").st_uid, 0u);
  EXPECT_EQ(info("alice/sites/example.com/logs").st_mode & 07777, 0750u);

  // Folders on the way to the logs are checked, not repaired: a wrong owner ends the walk with an
  // error.
  ASSERT_EQ(::chown((base_ + "/alice/sites/example.com").c_str(), 20001, 20001), 0);
  auto owned = EnsureFolders(base_, logs.Rel, logs.Steps);
  ASSERT_FALSE(owned);
  EXPECT_NE(owned.error().text.find("must belong to root"), std::string::npos);
  // Root owns the folder again, so the next failure comes from the group's write bit in 0771
  // alone.
  ASSERT_EQ(::chown((base_ + "/alice/sites/example.com").c_str(), 0, 20001), 0);
  ::chmod((base_ + "/alice/sites/example.com").c_str(), 0771);
  auto writable = EnsureFolders(base_, logs.Rel, logs.Steps);
  ASSERT_FALSE(writable);
  EXPECT_NE(writable.error().text.find("writable by root only"), std::string::npos);
}

TEST_F(Folders, ProvisioningGivesTheUserItsFoldersAndRootTheRest) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own folders as another user";
  // User and group ids differ, so mixing them up would show.
  AccountIds ids{20001, 20002};
  for (const char* step : {"create_home_directory", "create_public_html_directory", "create_logs_directory",
                           "create_ssh_directory", "setup_permissions"}) {
    // The steps run in order on the same tree, so later ones meet the folders of earlier ones. The
    // table below describes the state after all five; sites and backup appear in it although no
    // step is named after them.
    auto plans = AccountFolderPlans(step, "alice", ids);
    ASSERT_FALSE(plans.empty()) << step;
    for (const auto& p : plans) ASSERT_TRUE(EnsureFolders(base_, p.Rel, p.Steps)) << p.Rel;
  }
  struct Want {
    const char* rel;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  for (const Want& w : {Want{"alice", 0, 20002, 0751}, Want{"alice/public_html", 20001, 20002, 0755},
                        Want{"alice/sites", 0, 20002, 0751}, Want{"alice/logs", 0, 20002, 0750},
                        Want{"alice/.ssh", 20001, 20002, 0700}, Want{"alice/backup", 0, 20002, 0750}}) {
    auto st = info(w.rel);
    EXPECT_EQ(st.st_uid, w.uid) << w.rel;
    EXPECT_EQ(st.st_gid, w.gid) << w.rel;
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.rel;
  }
  // An unknown step gives an empty list and no error. A caller that only loops over the plans
  // would do nothing, so it has to check for empty.
  EXPECT_TRUE(AccountFolderPlans("no_such_step", "alice", ids).empty());
}

}  // namespace
