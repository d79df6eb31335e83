// The file manager's disk work and the site file views on a temporary tree
// (the tests run as root, like the server):
//
//   base/
//     outside/b/victim.txt      what a swapped-in link would lead to
//     site/                     the docroot
//       a/b/victim.txt
//       a/b/pack.zip            holds x/new.txt
//
// The openat2 seam forces the element walk of OpenResolved and swaps a
// folder for a link at the moment of the open, after every check passed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>
#include <vector>

#include "services/file_manager_service.h"
#include "services/file_paths.h"
#include "services/site_log_service.h"

namespace {

namespace fs = std::filesystem;
using services::kErrFileAccessDenied;

constexpr uid_t kOwner = 12345;
constexpr gid_t kGroup = 23456;

// The fake openat2: refuses with `err` (as an old kernel or a filter
// does); when `path` is opened for the `skip`+1-th time, runs `swap` first.
struct Openat2Hook {
  int err = ENOSYS;
  std::string path;
  int skip = 0;
  std::function<void()> swap;
};
Openat2Hook gHook;

long fakeOpenat2(const char* path, struct open_how*) {
  if (gHook.swap && gHook.path == path && gHook.skip-- == 0) std::exchange(gHook.swap, nullptr)();
  errno = gHook.err;
  return -1;
}

// (name, content) for files; a name ending in "/" is a folder.
void makeZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, content] : entries) {
    if (name.back() == '/') {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    auto* copy = static_cast<char*>(::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* src = zip_source_buffer(z, copy, content.size(), 1);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below dir with its content ("/" for a folder), for "nothing
// changed" checks.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    out.emplace_back(rel, e.is_directory() ? "/" : readFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FileManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("file-manager-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "outside" / "b");
    fs::create_directories(base_ / "site" / "a" / "b");
    std::ofstream(base_ / "outside" / "b" / "victim.txt") << "outside";
    std::ofstream(base_ / "site" / "a" / "b" / "victim.txt") << "inside";
    makeZip(base_ / "site" / "a" / "b" / "pack.zip", {{"x/new.txt", "new"}});
    root_ = fs::canonical(base_ / "site").string();
  }
  void TearDown() override {
    services::gOpenat2 = saved_;
    gHook = {};
    fs::remove_all(base_);
  }

  std::string docroot() const { return (base_ / "site").string(); }

  // Replaces site/a by a link to the outside folder.
  void swapInLink() {
    fs::rename(base_ / "site" / "a", base_ / "site" / "a.moved");
    fs::create_directory_symlink("../outside", base_ / "site" / "a");
  }

  fs::path base_;
  std::string root_;
  services::Openat2Call saved_ = services::gOpenat2;
};

// Every routine of the file manager with the caller paths an owner could
// send to reach outside the docroot: a link out, a folder behind that link,
// names that are not one element, entries of an archive that climb out. Each
// is refused with its identity and leaves the whole tree as it was.
TEST_F(FileManagerTest, EveryRoutineRefusesWhatLeadsOutOfTheSite) {
  const fs::path site = base_ / "site";
  fs::create_directory_symlink("../outside", site / "out");
  makeZip(base_ / "outside" / "b" / "pack.zip", {{"x/new.txt", "new"}});
  makeZip(site / "climb.zip", {{"../../outside/b/evil.txt", "evil"}});
  makeZip(site / "rooted.zip", {{"/evil.txt", "evil"}});
  using Op = std::function<core::Status(const std::string&)>;
  auto list = [](std::string path) -> Op {
    return [path](const std::string& d) -> core::Status {
      if (auto r = services::ListDirectory(d, path, 100, 0); !r) return std::unexpected(r.error());
      return {};
    };
  };
  auto read = [](std::string path) -> Op {
    return [path](const std::string& d) -> core::Status {
      if (auto r = services::OpenFileForRead(d, path); !r) return std::unexpected(r.error());
      return {};
    };
  };
  auto mkdir = [](std::string path, std::string name) -> Op {
    return [path, name](const std::string& d) { return services::MakeDirectory(d, path, name); };
  };
  auto rename = [](std::string path, std::string name) -> Op {
    return [path, name](const std::string& d) { return services::RenameEntry(d, path, name); };
  };
  auto remove = [](std::string path) -> Op {
    return [path](const std::string& d) { return services::DeleteEntry(d, path); };
  };
  auto extract = [](std::string path) -> Op {
    return [path](const std::string& d) { return services::ExtractZipArchive(d, path); };
  };
  const std::string_view denied = kErrFileAccessDenied, invalid = services::kErrInvalidFilePath,
                         missing = services::kErrNotExist;
  struct Case {
    std::string name;
    Op op;
    std::string_view identity;  // empty: the text below
    std::string text = {};
  } cases[] = {
      {"list a link out", list("out"), denied},
      {"list behind a link out", list("out/b"), denied},
      {"list above the root", list("../../outside/b"), missing},  // cleaned to /outside/b below the root
      {"read behind a link out", read("out/b/victim.txt"), denied},
      {"read a folder", read("a/b"), invalid},
      {"mkdir behind a link out", mkdir("out/b", "made"), denied},
      {"mkdir named ..", mkdir("a", ".."), invalid},
      {"mkdir of two elements", mkdir("/", "a/made"), invalid},
      {"mkdir with a backslash", mkdir("/", "a\\made"), invalid},
      {"rename behind a link out", rename("out/b/victim.txt", "renamed"), denied},
      {"rename a link out", rename("out", "renamed"), denied},
      {"rename into another folder", rename("a/b/victim.txt", "../victim.txt"), invalid},
      {"delete behind a link out", remove("out/b/victim.txt"), denied},
      {"delete a link out", remove("out"), denied},
      {"delete the root", remove("/"), invalid},
      {"delete the root by ..", remove("a/../.."), invalid},
      {"extract behind a link out", extract("out/b/pack.zip"), denied},
      {"extract an entry that climbs out", extract("climb.zip"), invalid},
      {"extract an absolute entry", extract("rooted.zip"), invalid},
      {"extract what is no zip", extract("a/b/victim.txt"), {}, "only zip archives can be extracted"},
  };
  const auto before = snapshot(base_);
  for (const auto& c : cases) {
    auto st = c.op(docroot());
    EXPECT_FALSE(st) << c.name;
    if (st) continue;
    if (c.identity.empty()) {
      EXPECT_EQ(st.error().text, c.text) << c.name;
    } else {
      EXPECT_TRUE(core::Is(st.error(), c.identity)) << c.name << ": " << st.error().text;
    }
    EXPECT_EQ(snapshot(base_), before) << c.name;
  }
  // The same routines inside the site, a link that stays inside included.
  fs::create_directory_symlink("a", site / "in");
  ASSERT_TRUE(read("in/b/victim.txt")(docroot()));
  ASSERT_TRUE(list("in/b")(docroot()));
  ASSERT_TRUE(mkdir("in", "made")(docroot()));
  EXPECT_TRUE(fs::is_directory(site / "a" / "made"));
  ASSERT_TRUE(rename("in/b/victim.txt", "renamed.txt")(docroot()));
  EXPECT_EQ(readFile(site / "a" / "b" / "renamed.txt"), "inside");
  ASSERT_TRUE(extract("in/b/pack.zip")(docroot()));
  EXPECT_EQ(readFile(site / "a" / "b" / "x" / "new.txt"), "new");
  ASSERT_TRUE(remove("in")(docroot()));  // the link itself, not what it leads to
  EXPECT_FALSE(fs::is_symlink(site / "in"));
  EXPECT_TRUE(fs::is_directory(site / "a" / "b"));
  ASSERT_TRUE(remove("a/b")(docroot()));
  EXPECT_FALSE(fs::exists(site / "a" / "b"));
  EXPECT_EQ(readFile(base_ / "outside" / "b" / "victim.txt"), "outside");
}

// The storage walk counts links as entries of their own and never follows
// one, so a link out of the site adds its own few bytes and nothing of what
// it leads to.
TEST_F(FileManagerTest, StorageWalkCountsLinksWithoutFollowingThem) {
  const fs::path site = base_ / "site";
  fs::create_directory_symlink("../outside", site / "out");
  auto counts = services::WalkTree(root_);
  ASSERT_TRUE(counts) << counts.error().text;
  EXPECT_EQ(counts->directories, 2);  // a, a/b
  EXPECT_EQ(counts->files, 3);        // victim.txt, pack.zip, out
  const auto zipSize = static_cast<int64_t>(fs::file_size(site / "a" / "b" / "pack.zip"));
  EXPECT_EQ(counts->usedBytes, static_cast<int64_t>(std::string("inside").size() + std::string("../outside").size()) +
                                   zipSize);
}

TEST_F(FileManagerTest, WithoutOpenat2ALinkSwappedInAfterTheCheckIsNeverFollowed) {
  struct Case {
    std::string name;
    std::function<core::Status(const std::string&)> op;
    int skip;  // which open of site/a/b is the one after the checks
  } cases[] = {
      {"mkdir", [](const std::string& d) { return services::MakeDirectory(d, "a/b", "made"); }, 0},
      {"delete", [](const std::string& d) { return services::DeleteEntry(d, "a/b/victim.txt"); }, 0},
      {"rename", [](const std::string& d) { return services::RenameEntry(d, "a/b/victim.txt", "renamed"); }, 0},
      {"extract (space check)", [](const std::string& d) { return services::ExtractZipArchive(d, "a/b/pack.zip"); },
       0},
      {"extract (folders)", [](const std::string& d) { return services::ExtractZipArchive(d, "a/b/pack.zip"); }, 1},
  };
  for (int err : {ENOSYS, EPERM}) {
    for (const auto& c : cases) {
      SetUp();
      services::gOpenat2 = fakeOpenat2;
      const auto before = snapshot(base_ / "outside");
      gHook = {err, root_ + "/a/b", c.skip, [this] { swapInLink(); }};
      auto st = c.op(docroot());
      ASSERT_FALSE(st) << c.name << " errno " << err;
      EXPECT_TRUE(core::Is(st.error(), kErrFileAccessDenied)) << c.name << ": " << st.error().text;
      EXPECT_FALSE(gHook.swap) << c.name << ": the swap never happened";
      EXPECT_EQ(snapshot(base_ / "outside"), before) << c.name << " errno " << err;
      TearDown();
    }
  }
}

TEST_F(FileManagerTest, TheElementWalkStillOpensPlainPaths) {
  services::gOpenat2 = fakeOpenat2;
  ASSERT_TRUE(services::MakeDirectory(docroot(), "a/b", "made"));
  ASSERT_TRUE(services::RenameEntry(docroot(), "a/b/victim.txt", "renamed"));
  ASSERT_TRUE(services::ExtractZipArchive(docroot(), "a/b/pack.zip"));
  ASSERT_TRUE(services::DeleteEntry(docroot(), "a/b/renamed"));
  EXPECT_TRUE(fs::is_directory(base_ / "site" / "a" / "b" / "made"));
  EXPECT_EQ(readFile(base_ / "site" / "a" / "b" / "x" / "new.txt"), "new");
  EXPECT_FALSE(fs::exists(base_ / "site" / "a" / "b" / "renamed"));
  auto file = services::OpenResolved(root_ + "/a/b/x/new.txt", O_RDONLY, "open");
  EXPECT_TRUE(file) << file.error().text;
  auto listing = services::ListDirectory(docroot(), "a/b", 100, 0);
  ASSERT_TRUE(listing) << listing.error().text;
  EXPECT_EQ(listing->Entries.size(), 3u);  // made, x, pack.zip
}

TEST_F(FileManagerTest, NewEntriesBelongToTheOwnerOfTheSiteRoot) {
  ASSERT_EQ(::chown(root_.c_str(), kOwner, kGroup), 0);
  makeZip(base_ / "site" / "pack.zip", {{"dir/", ""}, {"deep/er/f.txt", "f"}, {"top.txt", "t"}});
  std::ofstream(base_ / "site" / "top.txt") << "old, root's";
  ASSERT_TRUE(services::MakeDirectory(docroot(), "/", "made"));
  ASSERT_TRUE(services::ExtractZipArchive(docroot(), "pack.zip"));
  for (const char* p : {"made", "dir", "deep", "deep/er", "deep/er/f.txt", "top.txt"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((base_ / "site" / p).c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, kOwner) << p;
    EXPECT_EQ(st.st_gid, kGroup) << p;
  }
  // What was there before keeps its owner.
  struct stat st {};
  ASSERT_EQ(::stat((base_ / "site" / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A fake file system: plenty of space for the first `roomy` questions,
// then just below the 5 % that must stay available.
struct FakeSpace {
  int roomy;
  std::optional<services::FsSpace> operator()(int) {
    if (roomy-- > 0) return services::FsSpace{1 << 30, 1 << 30};
    return services::FsSpace{(1 << 30) / 20 + 10, 1 << 30};
  }
};

TEST_F(FileManagerTest, ExtractionStopsAtItsLimitsAndTakesAwayOnlyWhatItMade) {
  const fs::path site = base_ / "site";
  fs::create_directories(site / "existing");
  std::ofstream(site / "existing" / "mine.txt") << "mine";
  std::ofstream(site / "keep.txt") << "kept";
  const std::string big(300 * 1024, 'z');  // several copy chunks
  makeZip(site / "pack.zip", {{"keep.txt", "from the archive"},
                              {"new/dir/", ""},
                              {"new/dir/f1.txt", "one"},
                              {"existing/add.txt", "added"},
                              {"big.bin", big}});
  const auto before = snapshot(site);
  const std::string spaceText =
      "not enough disk space to extract the zip archive: 5% of the file system must stay available";
  struct Case {
    std::string name;
    services::ExtractLimits limits;
    std::string text;
  } cases[] = {
      // Refused on what the archive declares, before anything is written.
      {"cap", {static_cast<int64_t>(big.size()), services::FileSystemSpace},
       "zip archive exceeds the extraction limit of 307200 bytes"},
      {"space before", {0, FakeSpace{0}}, spaceText},
      // Stopped while writing big.bin, after the other entries were made.
      {"space while writing", {0, FakeSpace{4}}, spaceText},
  };
  for (const auto& c : cases) {
    auto st = services::ExtractZipArchive(docroot(), "pack.zip", c.limits);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text, c.text) << c.name;
    EXPECT_EQ(snapshot(site), before) << c.name;  // no temporary names left either
  }
  // Within its limits the same archive goes in whole.
  ASSERT_TRUE(services::ExtractZipArchive(docroot(), "pack.zip", {static_cast<int64_t>(big.size()) + 64}));
  EXPECT_EQ(readFile(site / "keep.txt"), "from the archive");
  EXPECT_EQ(readFile(site / "big.bin"), big);
}

TEST_F(FileManagerTest, StorageWalkEndsWhenItsWaiterGivesUp) {
  std::stop_source stop;
  ASSERT_TRUE(services::WalkTree(root_, stop.get_token()));
  stop.request_stop();
  auto r = services::WalkTree(root_, stop.get_token());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "walk " + root_ + ": stopped");
}

// --- the site file views ----------------------------------------------------------------

services::SiteLogResponse logRead(const fs::path& dir, bool* inside) {
  services::SiteLogResponse r;
  r.LogType = "access";
  r.LogPath = (dir / "access.log").string();
  *inside = services::ReadSiteLogFile(r, dir.string(), 10);
  return r;
}

TEST_F(FileManagerTest, LogAndVhostFilesAreOpenedThroughTheirCheckedFolder) {
  const fs::path logs = base_ / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "access.log") << "inside\n";
  std::ofstream(base_ / "outside" / "access.log") << "secret\n";
  std::ofstream(base_ / "outside" / "site.conf") << "secret";
  std::ofstream(logs / "site.conf") << "server {}";
  const std::string realLogs = fs::canonical(logs).string();
  auto swapLogs = [&] {
    fs::rename(logs, base_ / "logs.moved");
    fs::create_directory_symlink("outside", logs);
  };

  services::gOpenat2 = fakeOpenat2;
  bool inside = false;
  auto plain = logRead(logs, &inside);
  ASSERT_TRUE(inside);
  ASSERT_EQ(plain.Entries.size(), 1u) << plain.ReadError;
  EXPECT_EQ(plain.Entries[0].Message, "inside");

  gHook = {ENOSYS, realLogs, 0, swapLogs};
  auto swapped = logRead(logs, &inside);
  EXPECT_FALSE(gHook.swap);
  EXPECT_FALSE(inside);
  EXPECT_TRUE(swapped.Entries.empty());

  fs::remove(logs);
  fs::rename(base_ / "logs.moved", logs);
  gHook = {ENOSYS, realLogs, 0, swapLogs};
  services::SiteNginxVhostConfig cfg;
  cfg.ConfigPath = (logs / "site.conf").string();
  services::ReadVhostConfigFile(cfg);
  EXPECT_FALSE(gHook.swap);
  EXPECT_EQ(cfg.Content, "");
  EXPECT_EQ(cfg.ReadError, kErrFileAccessDenied);
}

TEST_F(FileManagerTest, OnlyRootsLinksCountOnTheLogPath) {
  const fs::path logs = base_ / "logs";
  fs::create_directories(logs);
  std::ofstream(logs / "real.log") << "inside\n";
  fs::create_directory_symlink(base_, base_ / "rootlink");
  fs::create_directory_symlink(base_, base_ / "userlink");
  ASSERT_EQ(::lchown((base_ / "userlink").c_str(), kOwner, kGroup), 0);
  struct Case {
    std::string name;
    fs::path dir;
    bool userOwnedFileLink;
    bool inside;
  } cases[] = {
      {"root's folder link", base_ / "rootlink" / "logs", false, true},
      {"root's file link", logs, false, true},
      {"user's folder link", base_ / "userlink" / "logs", false, false},
      {"user's file link", logs, true, false},
  };
  for (const auto& c : cases) {
    fs::remove(logs / "access.log");
    fs::create_symlink("real.log", logs / "access.log");
    if (c.userOwnedFileLink) {
      ASSERT_EQ(::lchown((logs / "access.log").c_str(), kOwner, kGroup), 0);
    }
    bool inside = false;
    auto r = logRead(c.dir, &inside);
    EXPECT_EQ(inside, c.inside) << c.name;
    EXPECT_EQ(r.Entries.size(), c.inside ? 1u : 0u) << c.name << ": " << r.ReadError;
  }
}

}  // namespace
