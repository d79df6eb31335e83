/*
 * Runs real programs through the command runner and checks what comes back: exit outcomes,
 * captured output, environment, working directory, time-outs and the state a program starts in.
 * Most tests go through run, or through shell, which turns capture on and hands a script to sh.
 * Later tests check the effect on the calling process, that no child or descriptor stays behind
 * and that the awaitable form does not block the I/O thread. They need the usual Unix tools and
 * /proc.
 */
#include "util/command_runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "core/json.h"

using namespace std::chrono_literals;
using util::CommandResult;
using util::ExecuteCommandBlocking;
using util::Options;

namespace {

CommandResult run(const std::string& name, const std::vector<std::string>& args, Options opts = {}) {
  return ExecuteCommandBlocking(opts, name, args);
}

CommandResult shell(const std::string& script, Options opts = {}) {
  // opts is a copy, so turning capture on here does not change the caller's options.
  opts.CaptureOutput = true;
  return ExecuteCommandBlocking(opts, "sh", {"-c", script});
}

// The iterator's own descriptor is counted as well. It is there on each call, so two counts can be
// compared with each other.
int openFds() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-runner-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    // Resolves symbolic links, because "pwd -P" prints the resolved path and the two are compared
    // as text.
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(CommandRunner, ExitOutcomes) {
  // Available is true only for exit status 0. A program ended by a signal has exit code -1, and
  // one that never started has 0, so the code alone does not tell success from a failed start.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool available;
    const char* error;
    int exitCode;
  } cases[] = {
      {"true", {}, true, "", 0},
      {"false", {}, false, "exit status 1", 1},
      {"sh", {"-c", "exit 3"}, false, "exit status 3", 3},
      {"sh", {"-c", "kill -KILL $$"}, false, "signal: killed", -1},
      {"sh", {"-c", "kill -TERM $$"}, false, "signal: terminated", -1},
      {"qm-no-such-program",
       {},
       false,
       "exec: \"qm-no-such-program\": executable file not found in $PATH",
       0},
      {"/nonexistent/qm-prog", {}, false, "fork/exec /nonexistent/qm-prog: no such file or directory", 0},
      {"", {}, false, "exec: no command", 0},
  };
  for (const auto& c : cases) {
    const auto r = run(c.name, c.args);
    EXPECT_EQ(r.Available, c.available) << c.name;
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.ExitCode, c.exitCode) << c.name;
    EXPECT_EQ(r.Output, "") << c.name;
  }
}

TEST(CommandRunner, CapturesBothStreamsInWriteOrder) {
  const std::string script = "echo out1; echo err1 >&2; printf out2; echo err2 >&2; exit 4";
  auto r = shell(script);
  // Collecting the streams separately and joining them afterwards would put out2 before err1.
  // printf writes no newline, which is why out2 and err2 share a line.
  EXPECT_EQ(r.Output, "out1\nerr1\nout2err2\n");
  EXPECT_EQ(r.Error, "exit status 4");
  EXPECT_EQ(r.ExitCode, 4);

  // Without capture both streams are discarded.
  r = run("sh", {"-c", script});
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.ExitCode, 4);

  // More than a pipe's worth arrives whole.
  r = shell("head -c 1000000 /dev/zero");
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, std::string(1000000, '\0'));
}

TEST(CommandRunner, EnvironmentIsInheritedOrReplaced) {
  ::setenv("QM_RUNNER_PROBE", "inherited", 1);
  auto r = shell("echo \"$QM_RUNNER_PROBE\"");
  EXPECT_EQ(r.Output, "inherited\n");

  // A given list is the whole environment; the program is still found on
  // the server's PATH.
  Options opts;
  opts.CaptureOutput = true;
  opts.Env = std::vector<std::string>{"A=1", "B=two words"};
  r = ExecuteCommandBlocking(opts, "env", {});
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, "A=1\nB=two words\n");

  // A list that is given but empty still replaces the environment. Only leaving Env unset inherits
  // it.
  opts.Env = std::vector<std::string>{};
  r = ExecuteCommandBlocking(opts, "env", {});
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, "");
  ::unsetenv("QM_RUNNER_PROBE");
}

TEST(CommandRunner, WorkingDirectory) {
  TempDir dir;
  Options opts;
  opts.WorkingDir = dir.path().string();
  auto r = shell("pwd -P", opts);
  EXPECT_EQ(r.Output, dir.path().string() + "\n");

  // A relative program path is taken from the working directory.
  const auto script = dir.path() / "hello.sh";
  // The temporary stream closes at the end of the statement. Linux refuses to execute a file that
  // is still open for writing.
  std::ofstream(script) << "#!/bin/sh\necho hello from script\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  opts.CaptureOutput = true;
  r = ExecuteCommandBlocking(opts, "./hello.sh", {});
  EXPECT_EQ(r.Output, "hello from script\n");
  EXPECT_TRUE(r.Available) << r.Error;

  opts.WorkingDir = (dir.path() / "missing").string();
  r = ExecuteCommandBlocking(opts, "true", {});
  EXPECT_FALSE(r.Available);
  // "true" itself exists, so the error names the directory change as the step that failed.
  EXPECT_EQ(r.Error, "chdir " + opts.WorkingDir + ": no such file or directory");
}

TEST(CommandRunner, TimeOutKillsAndKeepsOutput) {
  Options opts;
  opts.Timeout = 200ms;
  auto r = ExecuteCommandBlocking(opts, "sleep", {"10"});
  EXPECT_FALSE(r.Available);
  EXPECT_EQ(r.Error, "command timed out after 200ms");
  // The killed program reports 0 here and not -1 as for other signals, so callers must look at
  // Available and Error. The JSON form then leaves exit_code out.
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(util::ToJson(r).count("exit_code"), 0u);

  opts.Timeout = 1500ms;
  // exec replaces the shell with sleep, so the process that is killed is the one that holds the
  // output pipe.
  r = shell("echo started; exec sleep 10", opts);
  EXPECT_EQ(r.Output, "started\n");
  EXPECT_EQ(r.Error, "command timed out after 1.5s");

  // A program that ends in time is not affected by the time-out.
  r = shell("echo quick", opts);
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, "quick\n");
}

TEST(CommandRunner, StopsReadingWhenTheProgramIsGone) {
  // The background subshell keeps the output pipe open and writes later;
  // the result must not wait for it.
  auto r = shell("(sleep 1; echo late) & echo early");
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, "early\n");

  Options opts;
  opts.Timeout = 500ms;
  // Here both happen at once: the time-out ends the shell after 500ms, while the background
  // subshell would hold the pipe for 2 seconds.
  r = shell("(sleep 2; echo late) & echo early; sleep 10", opts);
  EXPECT_EQ(r.Output, "early\n");
  EXPECT_EQ(r.Error, "command timed out after 500ms");
}

TEST(CommandRunner, ProgramStartsClean) {
  // A descriptor the server left inheritable does not reach the program.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto r = shell("[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed");
  EXPECT_EQ(r.Output, "closed\n");
  ::close(leaked);

  // Nor does an ignored SIGPIPE: the shell would otherwise survive this.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec, so the runner has to restore the default action
  // for this kill to end the shell.
  r = shell("kill -PIPE $$; echo survived");
  ::signal(SIGPIPE, old);
  EXPECT_EQ(r.Output, "");
  EXPECT_EQ(r.Error, "signal: broken pipe");
  EXPECT_EQ(r.ExitCode, -1);

  // Standard input is empty, not the server's.
  r = shell("cat; echo done");
  EXPECT_EQ(r.Output, "done\n");
}

TEST(CommandRunner, LeavesNoChildrenOrDescriptors) {
  // Taken before the mix of outcomes below: success, failure, a program not found, a time-out and
  // a background process that outlives its shell.
  const int before = openFds();
  Options timed;
  timed.Timeout = 100ms;
  timed.CaptureOutput = true;
  run("true", {});
  shell("echo x; exit 2");
  run("qm-no-such-program", {});
  ExecuteCommandBlocking(timed, "sleep", {"10"});
  shell("(sleep 1) & echo y");
  EXPECT_EQ(openFds(), before);
  errno = 0;
  // -1 with ECHILD means this process has no children at all, running or finished. The subshell
  // still sleeping is a child of the ended shell, not of this process, so it does not count.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST(CommandRunner, AwaitableLeavesTheIoThreadFree) {
  boost::asio::io_context io;
  Options opts;
  opts.CaptureOutput = true;
  bool done = false;
  bool otherWorkRanMeanwhile = false;
  auto fut = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<CommandResult> {
        std::vector<std::string> args{"-c", "sleep 0.3; echo hi"};
        auto r = co_await util::ExecuteCommandWithOptions(opts, "sh", std::move(args));
        done = true;
        co_return r;
      },
      boost::asio::use_future);
  // Queued behind the coroutine's start: it runs during the command only if
  // the command does not hold the I/O thread.
  boost::asio::post(io, [&] { otherWorkRanMeanwhile = !done; });
  // Returns once the coroutine has finished, so the locals captured by reference outlive it and
  // get below does not wait.
  io.run();
  const auto r = fut.get();
  EXPECT_TRUE(otherWorkRanMeanwhile);
  EXPECT_TRUE(r.Available) << r.Error;
  EXPECT_EQ(r.Output, "hi\n");
}

// An exit code of 0 is treated as empty and left out, while -1 is kept. available is written in
// both states.
TEST(CommandResultJson, OmitsEmptyFields) {
  struct Case {
    CommandResult in;
    const char* want;
  } cases[] = {
      {{true, "", "", 0}, R"({"available":true})"},
      {{true, "/usr/bin/x\n", "", 0}, R"({"available":true,"output":"/usr/bin/x\n"})"},
      {{false, "", "exit status 1", 1}, R"({"available":false,"error":"exit status 1","exit_code":1})"},
      {{false, "partial", "command timed out after 5s", 0},
       R"({"available":false,"output":"partial","error":"command timed out after 5s"})"},
      {{false, "", "signal: killed", -1}, R"({"available":false,"error":"signal: killed","exit_code":-1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Serialize(util::ToJson(c.in)), c.want);
}

}  // namespace
