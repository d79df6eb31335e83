/*
 * Exercises the path rules of site backups and the opening of a backup file on a real directory
 * tree. CleanPath and IsBelow are tested as plain text functions, without touching the disk. The
 * OpenBackupFileTest fixture builds a root, a folder beside it and links between them before each
 * test and removes them afterwards. Its tests go through the open helper, which fixes the root, so
 * a case supplies just the requested path.
 */
#include "services/site_backup_service.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// A ".." removes the element before it. In "a/../../b" the first one cancels "a" and the second
// has nothing left to cancel, so a relative path keeps it as "../b"; under "/" it is dropped, and
// "/../a" becomes "/a".
TEST(CleanPath, ResolvesElementsLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},         {"/", "/"},           {"//a//b/", "/a/b"},     {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"a/../../b", "../b"}, {"./a", "a"},           {"/a/b/..", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::CleanPath(c.in), c.want) << c.in;
}

// The comparison respects element borders: "/var/backup/x" begins with the characters of "/var/b"
// but is not inside it. The root "/" already ends in a slash and still has to accept "/x".
TEST(IsBelow, OnlyStrictlyInsideTheRoot) {
  EXPECT_TRUE(services::IsBelow("/var/b", "/var/b/x.tgz"));
  EXPECT_FALSE(services::IsBelow("/var/b", "/var/b"));
  EXPECT_FALSE(services::IsBelow("/var/b", "/var/backup/x"));
  EXPECT_FALSE(services::IsBelow("/var/b", "/var"));
  EXPECT_TRUE(services::IsBelow("/", "/x"));
  EXPECT_FALSE(services::IsBelow("/", "/"));
}

class OpenBackupFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; the removal that follows
    // clears a tree left behind under the same id.
    base_ = fs::temp_directory_path() / ("backup-open-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "site");
    fs::create_directories(base_ / "outside");
    std::ofstream(base_ / "root" / "site" / "a.tgz") << "archive";
    std::ofstream(base_ / "outside" / "secret") << "secret";
    fs::create_symlink(base_ / "outside" / "secret", base_ / "root" / "link.tgz");
    fs::create_directory_symlink(base_ / "outside", base_ / "root" / "dirlink");
    fs::create_symlink(base_ / "root" / "site" / "a.tgz", base_ / "root" / "inner-link.tgz");
  }
  void TearDown() override { fs::remove_all(base_); }

  core::Result<services::BackupFile> open(const fs::path& p) {
    return services::OpenBackupFile((base_ / "root").string(), p.string());
  }

  fs::path base_;
};

TEST_F(OpenBackupFileTest, OpensARegularFileBelowTheRoot) {
  auto f = open(base_ / "root" / "site" / "a.tgz");
  ASSERT_TRUE(f) << f.error().text;
  EXPECT_EQ(f->name, "a.tgz");
  // The 7 is the length of "archive", the text SetUp wrote into a.tgz.
  EXPECT_EQ(f->st.st_size, 7);
  // a link that stays inside the root is harmless
  EXPECT_TRUE(open(base_ / "root" / "inner-link.tgz"));
}

TEST_F(OpenBackupFileTest, RefusesWhatLeadsOutsideTheRoot) {
  // Covers a link to a file, a linked parent folder, a plain outside path, the root itself, a ".."
  // escape and a relative path. They share one error text, so the caller does not learn which rule
  // was hit.
  for (const auto& p : {base_ / "root" / "link.tgz", base_ / "root" / "dirlink" / "secret",
                        base_ / "outside" / "secret", base_ / "root", base_ / "root" / ".." / "outside" / "secret",
                        fs::path("relative/a.tgz")}) {
    auto f = open(p);
    ASSERT_FALSE(f) << p;
    EXPECT_EQ(f.error().text, "backup path is outside backup root") << p;
  }
}

TEST_F(OpenBackupFileTest, RefusesMissingAndSpecialFiles) {
  auto missing = open(base_ / "root" / "none.tgz");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text.find("no such file or directory"), std::string::npos);
  // Opening a FIFO for reading normally waits for a writer, so this case would hang the test if
  // the file were opened in plain blocking mode.
  ASSERT_EQ(::mkfifo((base_ / "root" / "fifo").c_str(), 0600), 0);
  auto fifo = open(base_ / "root" / "fifo");  // must not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().text, "backup file is not a regular file");
  EXPECT_FALSE(open(base_ / "root" / "site"));
}

}  // namespace
