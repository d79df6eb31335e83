// The confinement of the file manager against hostile paths, on a real
// tree of folders and links in a temporary folder:
//
//   base/
//     outside/secret.txt
//     site/                      the docroot
//       a/b/file.txt
//       in -> a                  link inside
//       out -> ../outside        link outside
//       abs_out -> base/outside  absolute link outside
//       dangling -> nowhere
//       loop -> loop
//       a/up -> ../../outside    link in an intermediate folder
//       file_out -> ../outside/secret.txt
//     rootlink -> site           a docroot whose last element is a link

#include "services/file_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

namespace fs = std::filesystem;
using services::kErrFileAccessDenied;
using services::kErrInvalidFilePath;

TEST(CleanRequestPath, AlwaysRootedWithoutDotDot) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},           {"/", "/"},          {".", "/"},          {"/../..", "/"},
      {"a\\b", "/a/b"},    {"../../etc", "/etc"}, {"..\\..\\etc", "/etc"}, {"//a//b/", "/a/b"},
      {"a/./b/../c", "/a/c"}, {"/a/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(services::cleanRequestPath(c.in), c.want) << c.in;
}

TEST(EnsureInside, ComparesWholeElements) {
  EXPECT_TRUE(services::ensureInside("/srv/site", "/srv/site"));
  EXPECT_TRUE(services::ensureInside("/srv/site", "/srv/site/x/../y"));
  EXPECT_TRUE(services::ensureInside("/srv/site/", "/srv/site/x/"));
  EXPECT_TRUE(services::ensureInside("/", "/etc"));
  for (const char* t : {"/srv/site2", "/srv", "/srv/site/..", "/etc/passwd", "/srv/site/../site2/x"}) {
    auto r = services::ensureInside("/srv/site", t);
    ASSERT_FALSE(r) << t;
    EXPECT_TRUE(core::Is(r.error(), kErrFileAccessDenied)) << t;
  }
  auto mixed = services::ensureInside("/srv/site", "relative");
  ASSERT_FALSE(mixed);
  EXPECT_FALSE(core::Is(mixed.error(), kErrFileAccessDenied));
}

TEST(ValidateBaseName, OnlySingleElements) {
  for (const char* ok : {"a", ".hidden", " spaced ", "x.tar.gz", "ctrl\x01", "..."})
    EXPECT_TRUE(services::validateBaseName(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a/", "/", "a\\b", "\\"}) {
    auto r = services::validateBaseName(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(core::Is(r.error(), kErrInvalidFilePath)) << bad;
  }
}

class ConfinementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("file-paths-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "outside");
    fs::create_directories(base_ / "site" / "a" / "b");
    std::ofstream(base_ / "outside" / "secret.txt") << "secret";
    std::ofstream(base_ / "site" / "a" / "b" / "file.txt") << "inside";
    fs::create_directory_symlink("a", base_ / "site" / "in");
    fs::create_directory_symlink("../outside", base_ / "site" / "out");
    fs::create_directory_symlink(base_ / "outside", base_ / "site" / "abs_out");
    fs::create_symlink("nowhere", base_ / "site" / "dangling");
    fs::create_symlink("loop", base_ / "site" / "loop");
    fs::create_directory_symlink("../../outside", base_ / "site" / "a" / "up");
    fs::create_symlink("../outside/secret.txt", base_ / "site" / "file_out");
    fs::create_directory_symlink("site", base_ / "rootlink");
    root_ = fs::canonical(base_ / "site").string();
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string docroot() const { return (base_ / "site").string(); }

  fs::path base_;
  std::string root_;
};

// What a resolution answers: a path (relative to the root), denied,
// invalid, or an operating system error ("os").
struct Want {
  std::string path;  // the resolved path below the root when it succeeds
  std::string_view error;  // kErrFileAccessDenied, kErrInvalidFilePath, "os", or empty
};

void expectResult(const core::Result<services::SafePath>& r, const Want& want, const std::string& root,
                  const std::string& in) {
  if (want.error.empty()) {
    ASSERT_TRUE(r) << in << ": " << r.error().text;
    EXPECT_EQ(r->path, want.path.empty() ? root : root + "/" + want.path) << in;
    EXPECT_EQ(r->root, root) << in;
    return;
  }
  ASSERT_FALSE(r) << in << " resolved to " << r->path;
  if (want.error == "os") {
    EXPECT_FALSE(core::Is(r.error(), kErrFileAccessDenied)) << in << ": " << r.error().text;
    EXPECT_FALSE(core::Is(r.error(), kErrInvalidFilePath)) << in << ": " << r.error().text;
  } else {
    EXPECT_TRUE(core::Is(r.error(), want.error)) << in << ": " << r.error().text;
  }
}

TEST_F(ConfinementTest, ExistingPathFollowsLinksOnlyInsideTheSite) {
  std::string longName(300, 'x');
  struct Case {
    std::string in;
    Want want;
  } cases[] = {
      {"", {"", {}}},
      {"/", {"", {}}},
      {"a/b/file.txt", {"a/b/file.txt", {}}},
      {"a\\b\\file.txt", {"a/b/file.txt", {}}},
      {"in/b", {"a/b", {}}},                       // a link inside is followed
      {"../../a", {"a", {}}},                      // ".." cannot climb above the site
      {"/../../../etc", {"", "os"}},               // the site's etc, which does not exist
      {"out", {"", kErrFileAccessDenied}},         // relative link outside
      {"out/secret.txt", {"", kErrFileAccessDenied}},
      {"abs_out/secret.txt", {"", kErrFileAccessDenied}},
      {"a/up/secret.txt", {"", kErrFileAccessDenied}},  // link in an intermediate folder
      {"in/up", {"", kErrFileAccessDenied}},
      {"file_out", {"", kErrFileAccessDenied}},
      {"dangling", {"", "os"}},
      {"loop", {"", "os"}},
      {"missing/x", {"", "os"}},
      {"a/b/file.txt/x", {"", "os"}},              // a file used as a folder
      {std::string("a\0/../../outside", 16), {"", "os"}},  // a NUL byte never cuts the path short
      {longName, {"", "os"}},
      {std::string(5000, 'a'), {"", "os"}},
  };
  for (const auto& c : cases) expectResult(services::safeExistingPath(docroot(), c.in), c.want, root_, c.in);
}

TEST_F(ConfinementTest, NoFollowFinalActsOnTheLinkItself) {
  struct Case {
    std::string in;
    Want want;
  } cases[] = {
      {"/", {"", {}}},
      {"", {"", {}}},
      {"in", {"in", {}}},                    // the link, not its folder
      {"a/b/file.txt", {"a/b/file.txt", {}}},
      {"in/b/file.txt", {"a/b/file.txt", {}}},  // links in the folder part are resolved
      {"out", {"", kErrFileAccessDenied}},   // a link whose destination is outside
      {"file_out", {"", kErrFileAccessDenied}},
      {"out/secret.txt", {"", kErrFileAccessDenied}},
      {"a/up/secret.txt", {"", kErrFileAccessDenied}},
      {"dangling", {"", "os"}},
      {"loop", {"", "os"}},
      {"missing", {"", "os"}},
      {"..", {"", {}}},                      // cleaned to the root
      {std::string("in\0x", 4), {"", "os"}},
  };
  for (const auto& c : cases) expectResult(services::safePathNoFollowFinal(docroot(), c.in), c.want, root_, c.in);
}

TEST_F(ConfinementTest, DocrootThatIsALinkOrRelativeIsRefused) {
  for (const std::string& docroot : {(base_ / "rootlink").string(), (base_ / "rootlink/").string(),
                                     std::string("relative/site"), std::string("")}) {
    auto r = services::safeExistingPath(docroot, "a");
    ASSERT_FALSE(r) << docroot;
    EXPECT_TRUE(core::Is(r.error(), kErrFileAccessDenied)) << docroot << ": " << r.error().text;
  }
  // A link higher up in the docroot is resolved like any other.
  fs::create_directory_symlink(base_, base_ / "baselink");
  auto r = services::safeExistingPath((base_ / "baselink" / "site").string(), "a");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->path, root_ + "/a");
  // Only root's links count on the docroot: the site's owner may own a
  // folder of it and put a link there.
  ASSERT_EQ(::lchown((base_ / "baselink").c_str(), 12345, 12345), 0);
  auto foreign = services::safeExistingPath((base_ / "baselink" / "site").string(), "a");
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(core::Is(foreign.error(), kErrFileAccessDenied)) << foreign.error().text;
  // Below the site root the owner's links are its own; they only stay inside.
  ASSERT_EQ(::lchown((base_ / "site" / "in").c_str(), 12345, 12345), 0);
  auto own = services::safeExistingPath(docroot(), "in/b");
  ASSERT_TRUE(own) << own.error().text;
  EXPECT_EQ(own->path, root_ + "/a/b");

  auto missing = services::resolveSiteRoot((base_ / "nosuch").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(core::Is(missing.error(), services::kErrNotExist));
  EXPECT_EQ(missing.error().text, "lstat " + (base_ / "nosuch").string() + ": no such file or directory");
}

TEST_F(ConfinementTest, ExistingNamesThatAreLinksMustStayInside) {
  std::string dir = root_;
  EXPECT_TRUE(services::ensureLinkInside(root_, dir, "not-there"));
  EXPECT_TRUE(services::ensureLinkInside(root_, dir, "a"));
  EXPECT_TRUE(services::ensureLinkInside(root_, dir, "in"));
  auto out = services::ensureLinkInside(root_, dir, "out");
  ASSERT_FALSE(out);
  EXPECT_TRUE(core::Is(out.error(), kErrFileAccessDenied));
  auto dangling = services::ensureLinkInside(root_, dir, "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_FALSE(core::Is(dangling.error(), kErrFileAccessDenied));
  EXPECT_NE(dangling.error().text.find("no such file or directory"), std::string::npos);
}

TEST_F(ConfinementTest, OpenResolvedRefusesALinkSwappedIn) {
  auto dir = services::OpenResolved(root_ + "/a", O_RDONLY | O_DIRECTORY, "open");
  ASSERT_TRUE(dir) << dir.error().text;
  // The checked folder "in/b" was resolved to a/b; replace "a" by a link
  // that leads outside: the resolved path must not be opened through it.
  fs::rename(base_ / "site" / "a", base_ / "site" / "a.moved");
  fs::create_directory_symlink("../outside", base_ / "site" / "a");
  for (const std::string& p : {root_ + "/a", root_ + "/a/secret.txt"}) {
    auto r = services::OpenResolved(p, O_RDONLY, "open");
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(core::Is(r.error(), kErrFileAccessDenied)) << p << ": " << r.error().text;
  }
}

}  // namespace
