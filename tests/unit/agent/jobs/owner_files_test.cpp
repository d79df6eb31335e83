/*
 * Drives the file work done for a site's owner on a real temporary tree and checks the result on
 * disk, both inside the site and outside it. An upload takes two steps: OpenSpoolFile checks the
 * spool entry and returns an open descriptor, then PlaceFileAsOwner copies from that descriptor
 * into a SiteFolder with the owner's ids. Archives are already in the site and only get their
 * final name from PublishAsOwner. Tests that become the owner need root and are skipped without
 * it. The name checks at the end need no files.
 */
#include "agent/jobs/owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "agent/jobs/vetted_site.h"

namespace {

using namespace agent::jobs;
namespace fs = std::filesystem;

// Serves both as the upload's id and as the name of its spool file.
constexpr const char* kID = "0b6f7c1e-8d2a-4c31-9e55-1f2a3b4c5d6e";
// The spool folder as a job's tmp_path spells it. The tests keep the real folder below base_, so
// OpenSpoolFile is given both paths.
constexpr std::string_view kSpoolHost = "/var/lib/quelmarin/tmp/uploads";
// An unprivileged account every Debian system has.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream(path, std::ios::binary) << content;
}
// A file that is missing or cannot be opened reads as an empty string, so a comparison with
// expected content fails instead of crashing.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A root prefix with a spool folder and one site
// (home/alice/sites/a.test/public_html owned by nobody), and a folder
// outside the site standing for the rest of the machine.
class OwnerFiles : public ::testing::Test {
 public:
  // mkdtemp makes a folder with mode 0700, which the owner could not pass through; 0755 lets the
  // helper reach the site. Only public_html is given to nobody, the folders above it stay with
  // whoever runs the test.
  void SetUp() override {
    char tmpl[] = "/tmp/qm-agent-owner-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    ::chmod(base_.c_str(), 0755);
    spool_ = base_ + std::string(kSpoolHost);
    fs::create_directories(spool_);
    docroot_ = base_ + "/home/alice/sites/a.test/public_html";
    fs::create_directories(docroot_);
    outside_ = base_ + "/etc";
    fs::create_directories(outside_);
    ::chown(docroot_.c_str(), kNobody, kNogroup);
  }
  void TearDown() override { fs::remove_all(base_); }

  static bool root() { return ::geteuid() == 0; }
  // rel counts from public_html, and empty means public_html itself. The ids are those the helper
  // will run with.
  SiteFolder folder(std::string rel = "") {
    return SiteFolder{base_ + "/home", "alice/sites/a.test/public_html", std::move(rel), {kNobody, kNogroup}};
  }
  std::string spoolFile() const { return spool_ + "/" + kID; }
  // The path the job claims, while spoolFile() is where the test really writes.
  std::string tmpPath() const { return std::string(kSpoolHost) + "/" + kID; }
  // Sorted, because a directory iterator promises no order and the results are compared as lists.
  std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string base_, spool_, docroot_, outside_;
};

TEST_F(OwnerFiles, ASpoolFileOfTheUploadIsOpenedAndRead) {
  writeFile(spoolFile(), "hello");
  auto fd = OpenSpoolFile(spool_, kSpoolHost, kID, tmpPath(), 5);
  ASSERT_TRUE(fd) << fd.error().text;
  // Zeroed and longer than the content: a read of up to 8 bytes that returns 5 shows the file ends
  // there, and the remaining zeros end the string for EXPECT_STREQ.
  char buf[8] = {};
  EXPECT_EQ(::pread(fd->get(), buf, sizeof buf, 0), 5);
  EXPECT_STREQ(buf, "hello");
}

// Each spool entry the agent must not take: refused with a text that says
// why, the entry left as it was, nothing written into the site.
TEST_F(OwnerFiles, SpoolFilesThatAreNotTheUploadsOwnAreRefused) {
  // make plants the spool entry; the id, path and size are what the job claims about it. text is a
  // part of the expected error.
  struct Case {
    const char* what;
    std::function<void(OwnerFiles&)> make;
    std::string uploadID, tmpPath;
    int64_t size;
    const char* text;
  };
  const std::string good = tmpPath();
  // Apart from the fault it is named for, each case is made to look right. The file behind the
  // links holds exactly the announced 5 bytes, and the id with a slash comes with a tmp_path that
  // agrees with it, so the id check itself has to refuse.
  std::vector<Case> cases = {
      {"a symbolic link to a file of the right size",
       [](OwnerFiles& t) {
         writeFile(t.outside_ + "/shadow", "12345");
         fs::create_symlink(t.outside_ + "/shadow", t.spoolFile());
       },
       kID, good, 5, "is a symbolic link"},
      {"a file with a second hard link",
       [](OwnerFiles& t) {
         writeFile(t.outside_ + "/shadow", "12345");
         fs::create_hard_link(t.outside_ + "/shadow", t.spoolFile());
       },
       kID, good, 5, "has 2 links"},
      {"a size other than the announced one", [](OwnerFiles& t) { writeFile(t.spoolFile(), "1234"); }, kID, good, 5,
       "holds 4 bytes, the upload announced 5"},
      {"a folder", [](OwnerFiles& t) { fs::create_directory(t.spoolFile()); }, kID, good, 0, "is a folder"},
      {"an upload id with a slash", [](OwnerFiles& t) { writeFile(t.spoolFile(), "12345"); },
       std::string("../etc/") + kID, std::string(kSpoolHost) + "/../etc/" + kID, 5, "is not an upload id"},
      {"a tmp_path outside the spool folder", [](OwnerFiles& t) { writeFile(t.spoolFile(), "12345"); }, kID,
       std::string("/etc/") + kID, 5, "is not the spool file"},
      {"a missing spool file", [](OwnerFiles&) {}, kID, good, 5, "is missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts each case with an empty spool. Removing it takes away the planted link but not the
    // file outside that it leads to.
    fs::remove_all(spool_);
    fs::create_directories(spool_);
    c.make(*this);
    // Taken after make() and before the call, so the comparison shows that a refused entry is
    // neither removed nor renamed.
    auto before = entries(spool_);
    auto fd = OpenSpoolFile(spool_, kSpoolHost, c.uploadID, c.tmpPath, c.size);
    ASSERT_FALSE(fd);
    // The error has its own kind, so callers can tell a refusal without reading the text.
    EXPECT_TRUE(core::Is(fd.error(), kErrSpoolRefused));
    EXPECT_NE(fd.error().text.find(c.text), std::string::npos) << fd.error().text;
    EXPECT_EQ(entries(spool_), before);
    EXPECT_TRUE(entries(docroot_).empty());
  }
}

TEST_F(OwnerFiles, AnUploadIsPlacedAsTheOwnerReplacingTheTargetWhole) {
  if (!root()) GTEST_SKIP() << "becoming another user needs root";
  fs::create_directory(docroot_ + "/sub");
  ::chown((docroot_ + "/sub").c_str(), kNobody, kNogroup);
  writeFile(docroot_ + "/sub/page.html", "old");
  ::chown((docroot_ + "/sub/page.html").c_str(), kNobody, kNogroup);
  // Big enough that a copy which stops after one block would show: with blocks of 64 KiB, for
  // example, 300000 bytes take five reads.
  std::string content(300000, 'x');
  writeFile(spoolFile(), content);
  auto fd = OpenSpoolFile(spool_, kSpoolHost, kID, tmpPath(), int64_t(content.size()));
  ASSERT_TRUE(fd) << fd.error().text;
  // The third argument names the temporary file, which must be gone from the target folder once
  // the upload has its final name.
  auto st = PlaceFileAsOwner(folder("sub"), "page.html", ".qm-upload-x.part", fd->get(), std::chrono::seconds(30));
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(readFile(docroot_ + "/sub/page.html"), content);
  struct stat s {};
  ASSERT_EQ(::lstat((docroot_ + "/sub/page.html").c_str(), &s), 0);
  // The test writes the spool file as root, so owner and mode must come from the placing and not
  // be carried over from the source.
  EXPECT_EQ(s.st_uid, kNobody);
  EXPECT_EQ(s.st_gid, kNogroup);
  EXPECT_EQ(s.st_mode & 07777, 0644u);
  EXPECT_EQ(entries(docroot_ + "/sub"), std::vector<std::string>{"page.html"});  // no temporary left
}

// The owner swaps things in the site for links to the rest of the machine:
// the upload lands nowhere outside the site.
TEST_F(OwnerFiles, LinksPlantedInTheSiteLeadTheUploadNowhereOutside) {
  if (!root()) GTEST_SKIP() << "becoming another user needs root";
  writeFile(outside_ + "/passwd", "root:x:0:0");
  ::chmod(outside_.c_str(), 0777);  // even a folder the owner could write to
  writeFile(spoolFile(), "evil");
  auto fd = OpenSpoolFile(spool_, kSpoolHost, kID, tmpPath(), 4);
  ASSERT_TRUE(fd) << fd.error().text;

  // The target name is a link out: the link itself is replaced.
  fs::create_symlink(outside_ + "/passwd", docroot_ + "/index.html");
  // Writing through the link would change passwd outside. The link itself has to give way to a
  // regular file, and the check on passwd at the end confirms the rest.
  auto st = PlaceFileAsOwner(folder(), "index.html", ".t", fd->get(), std::chrono::seconds(30));
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_FALSE(fs::is_symlink(docroot_ + "/index.html"));
  EXPECT_EQ(readFile(docroot_ + "/index.html"), "evil");

  // The target folder is a link out, or a folder on the way is: refused.
  fs::create_directory_symlink(outside_, docroot_ + "/sub");
  fs::create_directory(docroot_ + "/deep");
  ::chown((docroot_ + "/deep").c_str(), kNobody, kNogroup);
  fs::create_directory_symlink(outside_, docroot_ + "/deep/way");
  // "sub" is itself a link, while "deep/way/x" has one in the middle. The name passwd exists
  // behind "sub", so following that link would overwrite it.
  for (std::string rel : {"sub", "deep/way/x"}) {
    SCOPED_TRACE(rel);
    auto bad = PlaceFileAsOwner(folder(rel), "passwd", ".t", fd->get(), std::chrono::seconds(30));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().text.find("a symbolic link is on the way"), std::string::npos) << bad.error().text;
  }
  // A folder at the name stays a folder.
  fs::create_directory(docroot_ + "/dir");
  // An upload must not replace a folder, not even an empty one.
  auto folderThere = PlaceFileAsOwner(folder(), "dir", ".t", fd->get(), std::chrono::seconds(30));
  ASSERT_FALSE(folderThere);
  EXPECT_TRUE(fs::is_directory(docroot_ + "/dir"));
  EXPECT_EQ(readFile(outside_ + "/passwd"), "root:x:0:0");
  // Also shows that no temporary file was left outside by the refused attempts.
  EXPECT_EQ(entries(outside_), std::vector<std::string>{"passwd"});
}

// Root's files in the site stay root's: the owner's helper cannot replace
// what the owner could not.
TEST_F(OwnerFiles, TheHelperHasOnlyTheOwnersRights) {
  if (!root()) GTEST_SKIP() << "becoming another user needs root";
  // Root's folder with mode 0755: the owner may enter and list it but not create anything in it,
  // so the kernel refuses the helper.
  fs::create_directory(docroot_ + "/rootonly");
  ::chmod((docroot_ + "/rootonly").c_str(), 0755);
  writeFile(spoolFile(), "evil");
  auto fd = OpenSpoolFile(spool_, kSpoolHost, kID, tmpPath(), 4);
  ASSERT_TRUE(fd);
  auto st = PlaceFileAsOwner(folder("rootonly"), "x", ".t", fd->get(), std::chrono::seconds(30));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("the site's owner may not do this"), std::string::npos) << st.error().text;
  EXPECT_TRUE(entries(docroot_ + "/rootonly").empty());
  // Ids 0 and 0 are refused outright. Root could write here, so the refusal does not come from
  // file permissions.
  SiteFolder asRoot = folder();
  asRoot.Owner = {0, 0};
  EXPECT_FALSE(PlaceFileAsOwner(asRoot, "x", ".t", fd->get(), std::chrono::seconds(30)));
}

TEST_F(OwnerFiles, AnArchiveTakesTheFirstFreeNameAndReplacesNothing) {
  if (!root()) GTEST_SKIP() << "becoming another user needs root";
  // The count includes the plain name, so 3 gives that name and two numbered ones, with the number
  // put before the suffix.
  auto names = NumberedNames("site.zip", ".zip", 3);
  ASSERT_EQ(names, (std::vector<std::string>{"site.zip", "site (1).zip", "site (2).zip"}));
  writeFile(docroot_ + "/site.zip", "mine");
  fs::create_symlink(outside_ + "/x", docroot_ + "/site (1).zip");  // a dangling link is taken too
  writeFile(docroot_ + "/.tmp", "archive");
  ::chown((docroot_ + "/.tmp").c_str(), kNobody, kNogroup);
  // The names are tried in order: the first is a file, the second a dangling link, so the third is
  // used.
  auto used = PublishAsOwner(folder(), ".tmp", names);
  ASSERT_TRUE(used) << used.error().text;
  EXPECT_EQ(*used, "site (2).zip");
  EXPECT_EQ(readFile(docroot_ + "/site.zip"), "mine");
  EXPECT_TRUE(fs::is_symlink(docroot_ + "/site (1).zip"));
  EXPECT_EQ(readFile(docroot_ + "/site (2).zip"), "archive");
  // Opening the dangling link for writing would have created this file.
  EXPECT_FALSE(fs::exists(outside_ + "/x"));
  // Every name taken: the temporary goes, the others stay.
  writeFile(docroot_ + "/.tmp", "again");
  ::chown((docroot_ + "/.tmp").c_str(), kNobody, kNogroup);
  auto none = PublishAsOwner(folder(), ".tmp", names);
  // With no name left the call fails and removes the temporary file, so a caller that wants to try
  // again has to build the archive anew.
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().text.find("is taken"), std::string::npos) << none.error().text;
  EXPECT_FALSE(fs::exists(docroot_ + "/.tmp"));
  EXPECT_EQ(readFile(docroot_ + "/site (2).zip"), "archive");
}

TEST_F(OwnerFiles, ArchiveItemsAreLookedUpWithoutFollowingLinks) {
  writeFile(docroot_ + "/a", "1");
  fs::create_symlink(outside_ + "/nothing", docroot_ + "/dangling");
  // The dangling link is listed because the entry itself exists, whatever it leads to. A missing
  // name is left out without an error.
  auto got = ExistingItems(folder(), {"a", "dangling", "missing"});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "dangling"}));
  fs::create_directory_symlink(outside_, docroot_ + "/out");
  // A link as the folder itself fails the whole call, although links among the items are accepted.
  EXPECT_FALSE(ExistingItems(folder("out"), {"a"}));
}

TEST_F(OwnerFiles, TheJanitorRemovesOnlyOldSpoolEntries) {
  writeFile(spool_ + "/old", "x");
  writeFile(spool_ + "/fresh", "x");
  writeFile(outside_ + "/kept", "x");
  // The link itself is aged below, not its target, and removing it must leave the file outside
  // alone.
  fs::create_symlink(outside_ + "/kept", spool_ + "/oldlink");
  fs::create_directory(spool_ + "/folder");
  // Two days ago, links not followed.
  timespec old[2] = {{::time(nullptr) - 2 * 86400, 0}, {::time(nullptr) - 2 * 86400, 0}};
  for (const char* n : {"/old", "/oldlink", "/folder"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (spool_ + n).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  // The limit is 24 hours and the aged entries are 48 hours old. The old file and the old link go,
  // which makes 2; the folder is just as old but is kept, and fresh is too young.
  auto n = SweepSpool(spool_, std::chrono::hours(24));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(entries(spool_), (std::vector<std::string>{"folder", "fresh"}));
  EXPECT_TRUE(fs::exists(outside_ + "/kept"));
}

TEST(OwnerFileNames, JobNamesAndTargetFoldersAreCheckedAgain) {
  // The entry with the explicit length 3 keeps its null byte; as a plain literal it would end
  // after "a" and be a valid name.
  for (std::string_view bad : std::vector<std::string_view>{"", ".", "..", "a/b", "a\\b", {"a\0b", 3}, "a\nb"})
    EXPECT_FALSE(CheckBaseName("file name", bad)) << bad;
  EXPECT_TRUE(CheckBaseName("file name", "index (1).html"));
  // "/" stands for the site's top folder and gives an empty string; the "?" keeps that apart from
  // an error.
  EXPECT_EQ(TargetFolder("/").value_or("?"), "");
  // The slashes at both ends are dropped. The leading one is required, which is why "a" and the
  // empty string are refused below.
  EXPECT_EQ(TargetFolder("/a/b/").value_or("?"), "a/b");
  for (std::string_view bad : std::vector<std::string_view>{"", "a", "/../etc", "/a//b", "/a/./b"})
    EXPECT_FALSE(TargetFolder(bad)) << bad;
  // The suffix is found whatever its case and is kept as written, so the number goes before
  // ".ZIP".
  EXPECT_EQ(NumberedNames("Backup.ZIP", ".zip", 2), (std::vector<std::string>{"Backup.ZIP", "Backup (1).ZIP"}));
}

}  // namespace
