/*
 * Checks the exact argument vectors of the account, service and nginx commands, and the parsing
 * and hashing that go with them. Commands are only built and compared through ArgvOf, never run,
 * and the passwd lines are a literal in the test. A changed option or a changed order of arguments
 * therefore fails here before it reaches a real system.
 */
#include "agent/jobs/commands.h"

#include <gtest/gtest.h>

#include "agent/jobs/accounts.h"

namespace {

using namespace agent::jobs;
using Argv = std::vector<std::string>;

// The "--" before each name ends the options, so a name that starts with a dash cannot be read as
// one. The UID and GID keys keep new accounts within 20000 to 29999.
TEST(JobCommands, AccountProgramsTakeTheNameOnlyAsAnOperand) {
  agent::Tools t;
  EXPECT_EQ(agent::ArgvOf(UserAdd(t, "alice", "/home/alice")),
            (Argv{"/usr/sbin/useradd", "--user-group", "--no-create-home", "--home-dir", "/home/alice", "--shell",
                  "/usr/sbin/nologin", "--comment", "quelmarin hosting account", "--key", "UID_MIN=20000", "--key",
                  "UID_MAX=29999", "--key", "GID_MIN=20000", "--key", "GID_MAX=29999", "--", "alice"}));
  // No -r: the home is moved aside by the agent, never deleted.
  EXPECT_EQ(agent::ArgvOf(UserDel(t, "alice")), (Argv{"/usr/sbin/userdel", "--", "alice"}));
  // Locking alone stops only password logins. Expiry day 1, counted from 1970-01-01, closes the
  // account for other logins as well.
  EXPECT_EQ(agent::ArgvOf(UserLock(t, "alice")),
            (Argv{"/usr/sbin/usermod", "--lock", "--expiredate", "1", "--", "alice"}));
  EXPECT_EQ(agent::ArgvOf(Systemctl(t, "restart", "nginx.service")),
            (Argv{"/usr/bin/systemctl", "restart", "--", "nginx.service"}));
  EXPECT_EQ(agent::ArgvOf(NginxTest(t)), (Argv{"/usr/sbin/nginx", "-t"}));
  EXPECT_EQ(agent::ArgvOf(NginxReload(t)), (Argv{"/usr/sbin/nginx", "-s", "reload"}));
}

// Arguments can be read in the process list, standard input cannot. The hash must also be missing
// from the command's description and be listed once among its secrets.
TEST(JobCommands, ThePasswordHashTravelsOnStandardInputOnly) {
  agent::Tools t;
  auto c = ChpasswdEncrypted(t, "alice", "$y$j9T$salt$hash");
  EXPECT_EQ(agent::ArgvOf(c), (Argv{"/usr/sbin/chpasswd", "--encrypted"}));
  EXPECT_EQ(c.Stdin, "alice:$y$j9T$salt$hash\n");
  EXPECT_EQ(DescribeCommand(c).find("hash"), std::string::npos);
  ASSERT_EQ(c.Secrets.size(), 1u);
}

TEST(JobCommands, NginxVersionOutputGivesVersionAndArguments) {
  auto v = ParseNginxVersion(
      "nginx version: nginx/1.22.1\nbuilt with OpenSSL 3.0.11 19 Sep 2023\nTLS SNI support enabled\n"
      "configure arguments: --with-cc-opt='-g -O2' --prefix=/usr/share/nginx\n");
  EXPECT_EQ(v.Version, "1.22.1");
  EXPECT_EQ(v.ConfigureArguments, "--with-cc-opt='-g -O2' --prefix=/usr/share/nginx");
  // Unknown output gives an empty version and no error, so callers have to check for the empty
  // string.
  EXPECT_EQ(ParseNginxVersion("garbage").Version, "");
}

// alice meets every condition. The others, apart from root, each depart from her in one respect:
// bob's ids are 1000, carol has another comment, dave has a login shell, and erin's group 100 is
// not her user id.
TEST(JobAccounts, OnlyTheAgentsOwnAccountsCountAsPanelAccounts) {
  std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "broken line\n"
      "alice:x:20001:20001:quelmarin hosting account:/home/alice:/usr/sbin/nologin\n"
      "bob:x:1000:1000:quelmarin hosting account:/home/bob:/usr/sbin/nologin\n"
      "carol:x:20002:20002:Carol:/home/carol:/usr/sbin/nologin\n"
      "dave:x:20003:20003:quelmarin hosting account:/home/dave:/bin/bash\n"
      "erin:x:20004:100:quelmarin hosting account:/home/erin:/usr/sbin/nologin\n";
  auto alice = FindPasswdEntry(passwd, "alice");
  ASSERT_TRUE(alice);
  EXPECT_EQ(alice->Uid, 20001u);
  EXPECT_EQ(alice->Home, "/home/alice");
  EXPECT_TRUE(IsPanelAccount(*alice));
  for (const char* name : {"root", "bob", "carol", "dave", "erin"}) {
    auto e = FindPasswdEntry(passwd, name);
    ASSERT_TRUE(e) << name;
    EXPECT_FALSE(IsPanelAccount(*e)) << name;
  }
  // A line without colons is no entry, and "ali" must not match alice by prefix.
  EXPECT_FALSE(FindPasswdEntry(passwd, "broken line"));
  EXPECT_FALSE(FindPasswdEntry(passwd, "ali"));
}

TEST(JobAccounts, SystemHashIsSaltedAndVerifies) {
  auto a = SystemPasswordHash("correct horse");
  auto b = SystemPasswordHash("correct horse");
  ASSERT_TRUE(a) << a.error().text;
  ASSERT_TRUE(b);
  // The same password gives two different results because each call takes a new salt.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->front(), '$');
  EXPECT_EQ(a->find("correct"), std::string::npos);
  // chpasswd reads one account per line, so a line break in a password would start a second
  // record.
  EXPECT_FALSE(SystemPasswordHash("two\nlines"));
}

}  // namespace
