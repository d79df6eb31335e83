/*
 * Tests the user service's rules for names, system accounts, provisioning data and disk usage
 * without a database or a real account. Names and passwd text are passed in as strings. The tests
 * that need files make a fresh temporary directory each, and the DirectoryUsage fixture removes
 * its own after every test. Expected disk usage is measured from the same files with lstat rather
 * than written down, because block allocation differs between file systems.
 */
#include "services/user_service.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"

namespace {

constexpr std::string_view kID = "6f1c2d3e-0000-4000-8000-000000000001";

// Cutting by bytes could split a letter and leave invalid UTF-8: "jürgen" keeps "jürge", which is
// five characters but six bytes. In the stray byte row the literals are split in two, because a
// hex escape would otherwise swallow the letters "abcd" after it.
TEST(Tombstone, KeepsFiveCharactersNotBytes) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"alexander", "alexa"},                                     // nine letters
      {"bob", "bob"},                                             // shorter than five
      {"jürgen", "jürge"},                                        // two-byte letter inside
      {"日本語ユーザー", "日本語ユー"},                            // three-byte letters
      {"😀😀😀😀😀😀", "😀😀😀😀😀"},                              // four-byte letters
      {"", ""},
      {std::string("\xff\xfe" "abcd"), std::string("\xff\xfe" "abc")},  // stray bytes count one each
      {std::string("ab\xe6\x97"), std::string("ab\xe6\x97")},     // a sequence cut short
  };
  for (const auto& c : cases)
    EXPECT_EQ(services::TombstoneUsername(c.name, kID), c.want + ".deleted." + std::string(kID)) << c.name;
}

TEST(Tombstone, SecondDeletionStartsFromTheFirstTombstone) {
  auto first = services::TombstoneUsername("alexander", kID);
  // The first five characters of "alexa.deleted." plus the id are "alexa" again, so applying the
  // function twice with the same id changes nothing and the name does not grow.
  EXPECT_EQ(services::TombstoneUsername(first, kID), first);
  EXPECT_EQ(services::TombstoneEmail(kID), "deleted+" + std::string(kID) + "@deleted.invalid");
}

// The name becomes a folder below /home and an argument of commands, so slashes, a leading dot or
// hyphen, white space and control characters are refused. 32 characters is the limit. The NUL case
// passes its length of 5, as a plain literal would shrink to the valid "nul".
TEST(Username, OnlyPlainAccountNamesBecomeHomeDirectories) {
  for (const std::string& ok : std::vector<std::string>{"alice", "Bob_2", "web-user.1", "_svc", std::string(32, 'a')})
    EXPECT_TRUE(services::ValidateUsername(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", "../etc", "a/b", ".hidden", "..", "-rf", "a b", "tab\tname", "x;rm",
                          "name\n", std::string("nul\0x", 5), "jürgen", std::string(33, 'a')}) {
    auto st = services::ValidateUsername(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(core::Is(st.error(), services::kErrInvalidUsername));
    // The rule for new accounts includes the general one: what fails above must fail here too.
    EXPECT_FALSE(services::ValidateNewAccountName(bad)) << bad;
  }
}

// Shows the two layers apart: these names are well formed, so ValidateUsername accepts them, and
// the stricter check refuses them. The comparison is exact and respects case, so "Root" and
// "root2" pass, and of the names with digits those made up entirely of digits are refused.
TEST(Username, NewAccountsNeverTakeTheSystemsNames) {
  // The system's own accounts and names a tool would read as a uid.
  for (std::string bad : {"root", "daemon", "bin", "sys", "www-data", "nobody", "postgres", "redis", "mysql",
                          "nginx", "quelmarin", "0", "1000", "65534"}) {
    auto st = services::ValidateNewAccountName(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(core::Is(st.error(), services::kErrInvalidUsername));
    EXPECT_TRUE(st.error().text.starts_with("invalid username: ")) << st.error().text;
    // An administrator made on the command line gets no system account.
    EXPECT_TRUE(services::ValidateUsername(bad)) << bad;
  }
  // Near misses of the reserved names are ordinary names.
  for (std::string ok : {"Root", "root2", "nginx-site", "1a", "a1", "mysql_app"})
    EXPECT_TRUE(services::ValidateNewAccountName(ok)) << ok;
}

TEST(SystemAccounts, ANameWithAUidBelow1000IsTheSystems) {
  // The third field, the uid, decides. _apt counts as a system account through its uid 42 although
  // its group is 65534, and nobody with uid 65534 does not. Lines with too few fields or a uid
  // that is no number are skipped without an error.
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "backup:x:34:34:backup:/var/backups:/usr/sbin/nologin\n"
      "_apt:x:42:65534::/nonexistent:/usr/sbin/nologin\n"
      "systemd-network:x:998:998:systemd Network Management:/:/usr/sbin/nologin\n"
      "alice:x:1000:1000:Alice:/home/alice:/bin/bash\n"
      "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
      "broken:x:notanumber:0::/:\n"
      "short:x\n"
      "\n"
      "+nis::::::";
  for (auto name : {"root", "backup", "_apt", "systemd-network"})
    EXPECT_TRUE(services::HasSystemAccount(passwd, name)) << name;
  // A regular account, one above the range, lines that do not parse, a
  // prefix of a listed name, and a name not listed at all.
  for (auto name : {"alice", "nobody", "broken", "short", "back", "systemd", "carol", ""})
    EXPECT_FALSE(services::HasSystemAccount(passwd, name)) << name;
  // The last line needs no newline.
  EXPECT_TRUE(services::HasSystemAccount("svc:x:120:120::/:", "svc"));
}

TEST(SystemAccounts, AFileThatCannotBeReadFailsClosed) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qm-passwd-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer;
  // afterwards tmpl holds the real path.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  // The unnamed stream is destroyed at the end of the statement, which writes the text out and
  // closes the file before it is read below.
  std::ofstream(dir / "passwd") << "backup:x:34:34::/var/backups:/usr/sbin/nologin\n";
  auto found = services::FileHasSystemAccount((dir / "passwd").string(), "backup");
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_TRUE(*found);
  // A missing file is an error, not the answer "no such account", so a caller cannot mistake an
  // unreadable list for a free name.
  auto missing = services::FileHasSystemAccount((dir / "none").string(), "backup");
  EXPECT_FALSE(missing);
  std::filesystem::remove_all(dir);
}

TEST(ProvisioningPayload, NamesEveryPathOfTheAccount) {
  auto p = services::ProvisioningPayload("u-1", "alice", std::nullopt, "s3cret-pass!");
  // Compares the serialized text, which fixes the key order as well. A missing email is written as
  // null rather than left out.
  EXPECT_EQ(json::Serialize(p),
            R"({"user_id":"u-1","username":"alice","email":null,"password":"s3cret-pass!",)"
            R"("home_directory":"/home/alice","public_html":"/home/alice/public_html",)"
            R"("logs_directory":"/home/alice/logs","ssh_directory":"/home/alice/.ssh"})");
  auto withEmail = services::ProvisioningPayload("u-1", "alice", std::string("a@example.com"), "x");
  EXPECT_EQ(withEmail.at("email").as_string(), "a@example.com");
}

class DirectoryUsage : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-usage-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // Set after mkdtemp has succeeded. If it fails, base stays empty and TearDown has nothing to
    // remove.
    base = tmpl;
  }
  void TearDown() override {
    if (!base.empty()) std::filesystem::remove_all(base);
  }

  static void writeFile(const std::filesystem::path& p, size_t bytes) {
    std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
  }
  // What one entry counts for: its allocated blocks, or the size of a
  // non-directory that has none.
  static uint64_t counted(const std::filesystem::path& p) {
    // lstat describes a link itself, while stat would return the size of its target and spoil the
    // expected sum.
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    // st_blocks counts units of 512 bytes, whatever the block size of the file system.
    if (st.st_blocks > 0) return static_cast<uint64_t>(st.st_blocks) * 512;
    return S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  }

  std::filesystem::path base;
};

TEST_F(DirectoryUsage, CountsTheTreeWithoutFollowingLinks) {
  auto home = base / "home";
  std::filesystem::create_directories(home / "public_html" / "deep" / "er");
  writeFile(home / "a.txt", 10000);
  writeFile(home / "public_html" / "deep" / "er" / "b.txt", 3000);
  // 4 << 20 is 4 MiB, far more than the roughly 13000 bytes of files inside the tree, so counting
  // it through the link would show in the last check.
  writeFile(base / "outside.bin", 4 << 20);
  std::filesystem::create_symlink(base / "outside.bin", home / "link-to-outside");
  std::filesystem::create_directory_symlink(base, home / "link-to-parent");

  uint64_t want = 0;
  // The root folder and both links count as entries of their own. The link to the parent leads
  // back to a folder that contains the tree, so following it would walk in circles.
  for (auto p : {home, home / "public_html", home / "public_html" / "deep", home / "public_html" / "deep" / "er",
                 home / "a.txt", home / "public_html" / "deep" / "er" / "b.txt", home / "link-to-outside",
                 home / "link-to-parent"})
    want += counted(p);

  auto got = services::directoryUsageBytes(home.string());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, want);
  EXPECT_LT(*got, uint64_t{4} << 20);  // the linked file is not counted
}

TEST_F(DirectoryUsage, SparseFileWithoutBlocksCountsItsSize) {
  auto home = base / "home";
  std::filesystem::create_directory(home);
  int fd = open((home / "sparse").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to 1 GiB without writing data, which on most file systems allocates no
  // blocks.
  ASSERT_EQ(ftruncate(fd, off_t{1} << 30), 0);
  close(fd);
  struct stat st {};
  ASSERT_EQ(stat((home / "sparse").c_str(), &st), 0);
  // The size rule under test applies to files with zero blocks; where the hole is allocated there
  // is nothing to check.
  if (st.st_blocks != 0) GTEST_SKIP() << "this file system allocates blocks for holes";

  auto got = services::directoryUsageBytes(home.string());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, counted(home) + (uint64_t{1} << 30));
}

// The listing gives up on a walk past its limit; the walk must then end
// instead of holding a file thread for the rest of the tree.
TEST_F(DirectoryUsage, AStopRequestEndsTheWalk) {
  auto home = base / "home";
  std::filesystem::create_directories(home / "sub");
  writeFile(home / "sub" / "a.txt", 100);
  std::stop_source stop;
  // Requested before the call, so the result does not depend on timing. A stopped walk returns an
  // error and not the partial sum, which could be taken for the real usage.
  stop.request_stop();
  auto got = services::directoryUsageBytes(home.string(), stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "directory walk stopped");
}

// An account whose home does not exist uses 0 bytes, and this is a success. It differs from the
// passwd check above, where a missing file is an error.
TEST_F(DirectoryUsage, MissingRootIsEmpty) {
  auto got = services::directoryUsageBytes((base / "nope").string());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, 0u);
}

}  // namespace
