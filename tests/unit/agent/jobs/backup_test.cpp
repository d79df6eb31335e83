// The file work and the programs of a site backup, on temporary folders.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/jobs/backup_commands.h"
#include "agent/jobs/backup_files.h"

namespace {

namespace fs = std::filesystem;
using namespace agent::jobs;
using Argv = std::vector<std::string>;

// A folder with a unique name, removed with its content when the test ends. mkdtemp fills in the
// X's in place, so it needs the mutable string t.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "qm-backup-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Creates missing parent folders first. The stream is a temporary, so the file is flushed and
// closed by the end of the statement.
void write(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

TEST(BackupFiles, RemovingAStagingFolderNeverFollowsALink) {
  TempDir t;
  write(t.path / "outside" / "keep.txt", "keep");
  write(t.path / "staging" / "a" / "b.txt", "x");
  // One link leads to a folder and one to a file; deleting through either would lose keep.txt.
  fs::create_directory_symlink(t.path / "outside", t.path / "staging" / "a" / "link");
  fs::create_symlink(t.path / "outside" / "keep.txt", t.path / "staging" / "file-link");
  ASSERT_TRUE(RemoveTree((t.path / "staging").string()));
  EXPECT_FALSE(fs::exists(t.path / "staging"));
  EXPECT_TRUE(fs::exists(t.path / "outside" / "keep.txt"));
  // A folder that is already gone counts as removed, so a cleanup can be repeated.
  EXPECT_TRUE(RemoveTree((t.path / "missing").string()));

  // One match is a folder with content, the other a plain file. Both have to go, which leaves one
  // entry, done.tar.zst.
  write(t.path / "site" / ".partial-b1-10-1" / "content.tar", "x");
  write(t.path / "site" / ".partial-b1-11-2", "x");
  write(t.path / "site" / "done.tar.zst", "x");
  ASSERT_TRUE(RemoveEntriesStartingWith((t.path / "site").string(), ".partial-b1"));
  EXPECT_EQ(std::distance(fs::directory_iterator(t.path / "site"), fs::directory_iterator()), 1);
}

TEST(BackupFiles, SizesDoNotCountWhatLinksPointAt) {
  TempDir t;
  write(t.path / "big" / "f", std::string(5000, 'x'));
  write(t.path / "site" / "a", std::string(100, 'x'));
  write(t.path / "site" / "sub" / "b", std::string(20, 'x'));
  fs::create_directory_symlink(t.path / "big", t.path / "site" / "link");
  // 100 + 20 bytes. Following the link would add the 5000 bytes of big/f and give 5120.
  EXPECT_EQ(TreeBytes((t.path / "site").string()), 120u);
  EXPECT_EQ(TreeBytes((t.path / "missing").string()), 0u);
}

TEST(BackupFiles, TheChecksumIsTheArchivesSha256) {
  TempDir t;
  // "abc" is a standard SHA-256 test vector, so the expected digest does not come from the code
  // under test.
  write(t.path / "a", "abc");
  auto d = SyncAndDigest((t.path / "a").string());
  ASSERT_TRUE(d) << d.error().text;
  EXPECT_EQ(d->Checksum, "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(d->Size, 3);
  ASSERT_TRUE(RenameDurably((t.path / "a").string(), (t.path / "b").string()));
  EXPECT_TRUE(fs::exists(t.path / "b"));
}

TEST(BackupFiles, APrivateFolderIsRootsAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to root";
  TempDir t;
  fs::create_directory(t.path / "open");
  // Starts at 0777, so the folder must be tightened to 0700 and not merely found. The mask 07777
  // below drops the file type but keeps the setuid, setgid and sticky bits in the comparison.
  fs::permissions(t.path / "open", fs::perms::all);
  ASSERT_TRUE(EnsurePrivateFolder((t.path / "open").string()));
  struct stat sb;
  ASSERT_EQ(::stat((t.path / "open").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0700u);
  // The link's target already has the right mode, so the refusal can only come from the link
  // itself.
  fs::create_directory_symlink(t.path / "open", t.path / "link");
  EXPECT_FALSE(EnsurePrivateFolder((t.path / "link").string()));
}

TEST(BackupCommands, TheSitesFilesAreReadAsTheOwnerIntoAFileOfTheAgents) {
  agent::Tools tools;
  auto c = BackupTreesCommand(tools, "/", {"home/u/sites/d/public_html", "home/u/sites/d/logs"}, {20001, 20002},
                              "/var/lib/quelmarin/backups/s/.partial-b/content.tar");
  // tar writes to standard output and runs with the owner's ids, while StdoutFile names the
  // archive separately. So the owner needs no right to the backup folder.
  EXPECT_EQ(agent::ArgvOf(c), (Argv{"/usr/bin/tar", "--create", "--file=-", "--one-file-system", "--format=posix",
                                   "--directory=/", "--", "home/u/sites/d/public_html", "home/u/sites/d/logs"}));
  EXPECT_EQ(c.Uid, 20001u);
  EXPECT_EQ(c.Gid, 20002u);
  EXPECT_EQ(c.StdoutFile, "/var/lib/quelmarin/backups/s/.partial-b/content.tar");
  EXPECT_EQ(agent::ArgvOf(BackupCompressCommand(tools, "/s/content.tar", "/s/archive.tar.zst")),
            (Argv{"/usr/bin/zstd", "-q", "-3", "-T0", "-o", "/s/archive.tar.zst", "--", "/s/content.tar"}));
  auto a = BackupAppendCommand(tools, "/s/content.tar", "/s", true);
  // Unlike the tar of the site's trees, this command carries no owner's id.
  EXPECT_FALSE(a.Uid.has_value());
  EXPECT_EQ(a.Operands, (Argv{"manifest.json", "databases", "vhost"}));
}

}  // namespace
