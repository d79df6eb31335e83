// The safe runner, with harmless programs of the base system (cat, env,
// sleep, head): nothing here changes the machine.

#include "agent/runner.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run.h"

namespace {

// The ten-second limit makes a program that hangs fail its test instead of holding up the whole
// run. Tests set further fields on the returned command before running it.
agent::Command cmd(std::string program, std::vector<std::string> options = {},
                   std::vector<std::string> operands = {}) {
  agent::Command c;
  c.Program = std::move(program);
  c.Options = std::move(options);
  c.Operands = std::move(operands);
  c.Timeout = std::chrono::seconds(10);
  return c;
}

// The double dash is added only when there are operands, as the nginx command shows. Without it,
// userdel would take the name "-rf" for options.
TEST(AgentRunner, OperandsFollowADoubleDash) {
  EXPECT_EQ(agent::ArgvOf(cmd("/usr/sbin/userdel", {"-r"}, {"-rf"})),
            (std::vector<std::string>{"/usr/sbin/userdel", "-r", "--", "-rf"}));
  EXPECT_EQ(agent::ArgvOf(cmd("/usr/sbin/nginx", {"-t"})), (std::vector<std::string>{"/usr/sbin/nginx", "-t"}));
  // An operand that looks like an option reaches the program as an operand.
  auto r = agent::RunBlocking(cmd("/bin/echo", {}, {"-n"}));
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.Output, "-- -n\n");  // echo prints "--" itself: it takes no options after it
}

// The path is judged by its form, so "/bin/../bin/cat" is refused even though it leads to a real
// program. A well-formed path to a missing program also comes back with Started false, and its
// error must name the path.
TEST(AgentRunner, RefusesProgramsThatAreNotPlainAbsolutePaths) {
  for (const char* p : {"cat", "bin/cat", "", "/bin/../bin/cat", "/bin/./cat"}) {
    auto r = agent::RunBlocking(cmd(p));
    EXPECT_FALSE(r.Started) << p;
    EXPECT_FALSE(r.Error.empty()) << p;
  }
  auto missing = agent::RunBlocking(cmd("/nonexistent/program"));
  EXPECT_FALSE(missing.Started);
  EXPECT_NE(missing.Error.find("/nonexistent/program"), std::string::npos) << missing.Error;
}

// The variable is set in the test's own environment, which a child process would normally inherit.
// The child must see only the runner's defaults, such as LC_ALL=C, and the entries in Env, which
// replace a default of the same name.
TEST(AgentRunner, StartsWithACleanEnvironment) {
  ::setenv("QM_AGENT_TOKEN_LEAK", "agent-key-must-not-leak", 1);
  auto c = cmd("/usr/bin/env");
  c.Env = {"HOME=/home/alice", "PATH=/usr/bin"};
  auto r = agent::RunBlocking(c);
  ::unsetenv("QM_AGENT_TOKEN_LEAK");
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.Output.find("agent-key-must-not-leak"), std::string::npos);
  EXPECT_NE(r.Output.find("HOME=/home/alice\n"), std::string::npos);
  EXPECT_NE(r.Output.find("PATH=/usr/bin\n"), std::string::npos);  // replaced, not doubled
  EXPECT_EQ(r.Output.find("PATH=/usr/sbin"), std::string::npos);
  EXPECT_NE(r.Output.find("LC_ALL=C\n"), std::string::npos);
}

TEST(AgentRunner, FeedsStdinAndScrubsSecretsFromTheOutput) {
  // cat echoes what chpasswd -e would be fed: the hash must not come back.
  auto c = cmd("/bin/cat");
  // This text is not listed in Secrets, yet it is redacted from the output: whatever is fed to
  // stdin counts as secret by itself. The line end is left in place.
  c.Stdin = "alice:$6$salt$hashhashhash\n";
  c.Secrets = {"hunter2-password"};
  auto r = agent::RunBlocking(c);
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.Output, "[redacted]\n");

  auto e = cmd("/bin/echo", {}, {"error: bad password hunter2-password for alice"});
  e.Secrets = {"hunter2-password"};
  auto r2 = agent::RunBlocking(e);
  EXPECT_EQ(r2.Output, "-- error: bad password [redacted] for alice\n");
  // Describe builds its message for people and logs, so it has to leave the secret out as well.
  EXPECT_EQ(r2.Describe("set password").find("hunter2"), std::string::npos);
}

TEST(AgentRunner, StandardOutputGoesToANewFileOfTheAgentsAndErrorsAreStillCaptured) {
  char dir[] = "/tmp/qm-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/out";
  // The first operand makes cat print its own command line to standard output; the second doesn't
  // exist, so an error goes to standard error and the exit code is 1. One run thus shows where
  // each stream ends up.
  auto c = cmd("/bin/cat", {}, {"/proc/self/cmdline", "/nonexistent-file"});
  c.StdoutFile = out;
  auto r = agent::RunBlocking(c);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Output.find("nonexistent-file"), std::string::npos) << r.Output;
  std::string written;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    char buf[256];
    // The arguments in cmdline are separated by zero bytes, so the text is taken by length; as a C
    // string it would end after the first argument.
    written.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ(written.substr(0, 8), std::string("/bin/cat", 8));
  struct stat sb;
  ASSERT_EQ(::stat(out.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // An existing file (or a link planted there) is never written through.
  auto again = agent::RunBlocking(c);
  EXPECT_FALSE(again.Started);
  EXPECT_NE(again.Error.find("file exists"), std::string::npos) << again.Error;
  ::unlink(out.c_str());
  // The link points to a file that doesn't exist. Opening through it would create that file, so
  // its absence afterwards proves that the link was not followed.
  ASSERT_EQ(::symlink("/tmp/qm-runner-target", out.c_str()), 0);
  EXPECT_FALSE(agent::RunBlocking(c).Started);
  EXPECT_NE(::access("/tmp/qm-runner-target", F_OK), 0);
  ::unlink(out.c_str());
  ::rmdir(dir);
}

// The sleep would last 30 seconds and the limit is 200 milliseconds. The bound of 5 seconds leaves
// room for a busy machine but still shows that the child was ended and not waited for.
TEST(AgentRunner, KillsAtTheDeadline) {
  auto c = cmd("/bin/sleep", {}, {"30"});
  c.Timeout = std::chrono::milliseconds(200);
  const auto start = std::chrono::steady_clock::now();
  auto r = agent::RunBlocking(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Ok());
  EXPECT_NE(r.Describe("sleep").find("timed out"), std::string::npos);
}

// Only 1000 of the million bytes are kept, and the run is still Ok. For head to exit normally the
// rest must be read and dropped: an unread pipe would block it until the deadline, and a closed
// one would end it with a signal.
TEST(AgentRunner, BoundsTheOutputAndReportsExitStatus) {
  auto c = cmd("/usr/bin/head", {"-c", "1000000"}, {"/dev/zero"});
  c.MaxOutput = 1000;
  auto r = agent::RunBlocking(c);
  ASSERT_TRUE(r.Ok()) << r.Error;
  EXPECT_EQ(r.Output.size(), 1000u);
  EXPECT_TRUE(r.Truncated);

  auto f = agent::RunBlocking(cmd("/bin/cat", {}, {"/nonexistent-file"}));
  EXPECT_TRUE(f.Started);
  EXPECT_EQ(f.ExitCode, 1);
  const std::string d = f.Describe("read it", 60);
  EXPECT_TRUE(d.starts_with("read it: exit status 1: ")) << d;
  // The text may run up to 6 bytes past the limit of 60 that was asked for.
  EXPECT_LE(d.size(), 60u + 6);
}

// Run gives an awaitable, and Await drives it to its result. "hi" is passed as an option here, so
// no double dash shows up in the output.
TEST(AgentRunner, RunsOnTheBlockingPool) {
  agent::ProcessRunner runner;
  auto r = testsupport::Await(runner.Run(cmd("/bin/echo", {"hi"})));
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Output, "hi\n");
}

}  // namespace

namespace {

// Changing the user needs root, so the test is skipped for other users. Root's group could stand
// first in the list or after a comma, and both forms are looked for, since supplementary groups
// stay with a process unless they are dropped.
TEST(AgentRunner, RunsAsTheGivenUserWithoutRootsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change user";
  auto c = cmd("/usr/bin/id");
  c.Uid = 65534;  // nobody: the program only prints who it runs as
  c.Gid = 65534;
  auto r = agent::RunBlocking(c);
  ASSERT_TRUE(r.Ok()) << r.Describe("id");
  EXPECT_TRUE(r.Output.starts_with("uid=65534(")) << r.Output;
  EXPECT_EQ(r.Output.find("groups=0("), std::string::npos) << r.Output;
  EXPECT_EQ(r.Output.find(",0("), std::string::npos) << r.Output;

  // A user without a group is refused before the start; otherwise the program would keep the group
  // of the agent.
  auto half = cmd("/usr/bin/id");
  half.Uid = 65534;
  EXPECT_FALSE(agent::RunBlocking(half).Started);
}

}  // namespace
