#include "util/command_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/blocking.h"
#include "core/os.h"
#include "core/text.h"

extern char** environ;

namespace util {

namespace {

using Clock = std::chrono::steady_clock;

// How often to look for the child's exit where pidfds are missing.
constexpr auto kExitPollTick = std::chrono::milliseconds(10);

// posix_spawn's attribute objects, released on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A regular file we may execute.
bool isExecutable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// Finds a bare program name on the server's PATH. An empty or relative PATH
// entry would run whatever sits in the current directory, so a match there is
// refused rather than run.
bool lookPath(const std::string& name, std::string& path, std::string& error) {
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  while (!list.empty()) {
    const size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (!isExecutable(candidate)) continue;
    if (dir[0] != '/') {
      error = "exec: \"" + name + "\": cannot run executable found relative to current directory";
      return false;
    }
    path = std::move(candidate);
    return true;
  }
  // "PATH=/usr/bin:" leaves an empty last entry.
  if (env != nullptr && *env != '\0' && env[std::strlen(env) - 1] == ':' && isExecutable("./" + name)) {
    error = "exec: \"" + name + "\": cannot run executable found relative to current directory";
    return false;
  }
  error = "exec: \"" + name + "\": executable file not found in $PATH";
  return false;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* d = sigdescr_np(sig);
    std::string text = d != nullptr ? d : "signal " + std::to_string(sig);
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    text = "signal: " + text;
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

// Reads at most `limit` bytes that are already in the pipe; false once the
// pipe reached its end (or failed) and should not be polled again.
bool readAvailable(int fd, std::string& out, size_t limit) {
  char buf[64 * 1024];
  size_t taken = 0;
  while (taken < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - taken));
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      taken += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // end of data or an error
  }
  return true;
}

// Waits for the child, retrying when a signal interrupts; false when the
// child is not ours to reap any more.
bool reap(pid_t pid, int& status, int& err) {
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return true;
    if (errno != EINTR) {
      err = errno;
      return false;
    }
  }
}

// The program to run: `name` itself when it holds a slash, else its match
// on PATH; and the working directory, which must be a folder. False with
// the error text otherwise.
bool checkProgram(const Options& opts, const std::string& name, std::string& path, std::string& error) {
  if (name.empty()) {
    error = "exec: no command";
    return false;
  }
  path = name;
  if (name.find('/') == std::string::npos && !lookPath(name, path, error)) return false;
  if (!opts.WorkingDir.empty()) {
    struct stat st;
    if (::stat(opts.WorkingDir.c_str(), &st) != 0) {
      error = "chdir " + opts.WorkingDir + ": " + core::ErrnoText(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      error = "chdir " + opts.WorkingDir + ": " + core::ErrnoText(ENOTDIR);
      return false;
    }
  }
  return true;
}

// The child's side of the spawn: input from /dev/null, output (and errors,
// in the same pipe) captured or dropped, its working directory, none of the
// server's descriptors, and clean signals. `readEnd` is ours to read the
// output from; `writeEnd` the child's copy. False with the error text when
// no pipe could be made.
bool prepareSpawn(SpawnSetup& setup, const Options& opts, core::UniqueFd& readEnd, core::UniqueFd& writeEnd,
                  std::string& error) {
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (opts.CaptureOutput) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error = "pipe: " + core::ErrnoText(errno);
      return false;
    }
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    // One pipe for both streams keeps their writes in order.
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  if (!opts.WorkingDir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.WorkingDir.c_str());
  // Sockets and files of the server stay out of the program.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The program starts with no blocked signals and default dispositions
  // (the server ignores SIGPIPE; a pipeline in a script must not).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  return true;
}

// The program's argument vector: its name as given, then the arguments.
std::vector<char*> argvOf(const std::string& name, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// The environment of Options::Env; empty when the program inherits ours.
std::vector<char*> envpOf(const Options& opts) {
  std::vector<char*> envp;
  if (opts.Env) {
    envp.reserve(opts.Env->size() + 1);
    for (const auto& e : *opts.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  return envp;
}

// How the wait for the program's end came out.
struct ExitWait {
  bool timedOut = false;
  int status = 0;
  int waitErr = 0;
};

// Waits for the program to end (killing it at the time-out), reading its
// output as it comes while the pipe is open. Learns the end from the pidfd,
// or by polling where pidfds are missing.
ExitWait waitForExit(pid_t pid, const core::UniqueFd& pidFd, const core::UniqueFd& readEnd, bool& pipeOpen,
                     const Options& opts, std::string& output) {
  const auto start = Clock::now();
  // A time-out too long to reach counts as none.
  const bool timed = opts.Timeout > core::Duration::zero() && opts.Timeout < Clock::time_point::max() - start;
  const auto deadline = timed ? start + opts.Timeout : Clock::time_point::max();
  ExitWait got;
  bool exited = false;

  while (!exited) {
    std::optional<Clock::duration> wait;
    if (timed) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) {
        ::kill(pid, SIGKILL);
        got.timedOut = true;
        exited = true;
        if (!reap(pid, got.status, got.waitErr)) got.status = 0;
        break;
      }
      wait = left;
    }
    if (pidFd.get() < 0) wait = wait ? std::min<Clock::duration>(*wait, kExitPollTick) : kExitPollTick;

    pollfd fds[2];
    nfds_t n = 0;
    int pidIdx = -1, pipeIdx = -1;
    if (pidFd.get() >= 0) {
      pidIdx = static_cast<int>(n);
      fds[n++] = {pidFd.get(), POLLIN, 0};
    }
    if (pipeOpen) {
      pipeIdx = static_cast<int>(n);
      fds[n++] = {readEnd.get(), POLLIN, 0};
    }
    timespec ts{};
    if (wait) {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*wait).count();
      ts.tv_sec = ns / 1'000'000'000;
      ts.tv_nsec = ns % 1'000'000'000;
    }
    const int ready = ::ppoll(fds, n, wait ? &ts : nullptr, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Nothing sensible left to wait on: fall back to reaping.
      exited = true;
      if (!reap(pid, got.status, got.waitErr)) got.status = 0;
      break;
    }
    // One read per round keeps the deadline in sight with a chatty program.
    if (pipeIdx >= 0 && fds[pipeIdx].revents != 0)
      pipeOpen = readAvailable(readEnd.get(), output, 64 * 1024);
    if (pidIdx >= 0) {
      if (fds[pidIdx].revents != 0) {
        exited = true;
        if (!reap(pid, got.status, got.waitErr)) got.status = 0;
      }
    } else {
      const pid_t w = ::waitpid(pid, &got.status, WNOHANG);
      if (w == pid) {
        exited = true;
      } else if (w < 0 && errno != EINTR) {
        exited = true;
        got.waitErr = errno;
      }
    }
  }
  return got;
}

void readLeftover(const core::UniqueFd& readEnd, bool pipeOpen, std::string& output) {
  // Whatever the program wrote is in the pipe by now; a process it left
  // behind may keep writing, so take at most one pipe's worth and stop.
  if (pipeOpen) {
    int cap = ::fcntl(readEnd.get(), F_GETPIPE_SZ);
    readAvailable(readEnd.get(), output, cap > 0 ? static_cast<size_t>(cap) : 64 * 1024);
  }
}

}  // namespace

boost::json::object ToJson(const CommandResult& r) {
  boost::json::object o;
  o["available"] = r.Available;
  if (!r.Output.empty()) o["output"] = r.Output;
  if (!r.Error.empty()) o["error"] = r.Error;
  if (r.ExitCode != 0) o["exit_code"] = r.ExitCode;
  return o;
}

CommandResult ExecuteCommandBlocking(const Options& opts, const std::string& name,
                                     const std::vector<std::string>& args) {
  CommandResult result;
  auto fail = [&](std::string error) {
    result.Error = std::move(error);
    result.Available = false;
    return result;
  };

  std::string path;
  std::string error;
  if (!checkProgram(opts, name, path, error)) return fail(std::move(error));
  SpawnSetup setup;
  core::UniqueFd readEnd;
  core::UniqueFd writeEnd;
  if (!prepareSpawn(setup, opts, readEnd, writeEnd, error)) return fail(std::move(error));
  std::vector<char*> argv = argvOf(name, args);
  std::vector<char*> envp = envpOf(opts);

  pid_t pid;
  const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(),
                               opts.Env ? envp.data() : environ);
  if (rc != 0) return fail("fork/exec " + path + ": " + core::ErrnoText(rc));
  writeEnd.reset();  // only the child writes; our copy would hide the end of the output

  if (readEnd.get() >= 0) ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK);
  core::UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  bool pipeOpen = readEnd.get() >= 0;
  const ExitWait w = waitForExit(pid, pidFd, readEnd, pipeOpen, opts, result.Output);
  readLeftover(readEnd, pipeOpen, result.Output);

  if (w.timedOut) return fail("command timed out after " + core::FormatDuration(opts.Timeout));
  if (w.waitErr != 0) return fail("wait: " + core::ErrnoText(w.waitErr));
  if (WIFEXITED(w.status) && WEXITSTATUS(w.status) == 0) {
    result.Available = true;
    return result;
  }
  result.ExitCode = WIFEXITED(w.status) ? WEXITSTATUS(w.status) : -1;
  return fail(describeStatus(w.status));
}

boost::asio::awaitable<CommandResult> ExecuteCommandWithOptions(Options opts, std::string name,
                                                                std::vector<std::string> args) {
  // The job holds only pointers into this frame, which outlives it: with
  // g++ 12 the pool hand-over destroys a callable that owns strings twice.
  const Options* o = &opts;
  const std::string* n = &name;
  const std::vector<std::string>* a = &args;
  auto job = [o, n, a] { return ExecuteCommandBlocking(*o, *n, *a); };
  co_return co_await blocking::Run(job);
}

}  // namespace util
