#include "agent/runner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/blocking.h"
#include "core/log.h"
#include "core/os.h"
#include "core/text.h"
#include "core/utf8.h"

namespace agent {

namespace {

using Clock = std::chrono::steady_clock;

// The environment every program starts with: nothing of the agent's own
// (its configuration, a token in a variable) leaks into a child.
const std::vector<std::string>& baseEnv() {
  static const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      "LC_ALL=C",
      "LANG=C",
  };
  return env;
}

// A program path we are willing to execute: absolute and without "."/".."
// segments, so that a path from a row can never climb out of where it seems.
bool acceptableProgram(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i + 1);
    std::string_view seg = p.substr(i + 1, j == std::string_view::npos ? std::string_view::npos : j - i - 1);
    if (seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) break;
    i = j;
  }
  return p.find('\0') == std::string_view::npos;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The child between fork and exec: async-signal-safe system calls only.
[[noreturn]] void child(const Command& c, int in, int out, int file, char* const* argv, char* const* envp,
                        const char* dir) {
  ::setpgid(0, 0);  // its own group, so the deadline ends its children too
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
  if (::dup2(in, 0) < 0 || ::dup2(file >= 0 ? file : out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  if (::chdir(dir) != 0) ::_exit(126);
  if (c.Gid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(*c.Gid) != 0) ::_exit(126);
  }
  if (c.Uid && ::setuid(*c.Uid) != 0) ::_exit(126);
  if (c.Uid || c.Gid) ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

void appendBounded(RunResult& r, const char* p, size_t n, size_t cap) {
  const size_t room = r.Output.size() < cap ? cap - r.Output.size() : 0;
  if (n > room) r.Truncated = true;
  r.Output.append(p, std::min(n, room));
}

}  // namespace

std::vector<std::string> ArgvOf(const Command& c) {
  std::vector<std::string> argv;
  argv.reserve(2 + c.Options.size() + c.Operands.size());
  argv.push_back(c.Program);
  argv.insert(argv.end(), c.Options.begin(), c.Options.end());
  if (!c.Operands.empty()) {
    argv.emplace_back("--");
    argv.insert(argv.end(), c.Operands.begin(), c.Operands.end());
  }
  return argv;
}

std::string Scrub(std::string text, const Command& c) {
  std::vector<std::string> secrets = c.Secrets;
  // A line fed on stdin is a secret as a whole ("user:hash"), and so is what
  // follows its first colon.
  std::string_view in = c.Stdin;
  while (!in.empty()) {
    size_t lf = in.find('\n');
    std::string_view line = in.substr(0, lf);
    in = lf == std::string_view::npos ? std::string_view{} : in.substr(lf + 1);
    if (line.empty()) continue;
    secrets.emplace_back(line);
    if (size_t colon = line.find(':'); colon != std::string_view::npos && colon + 1 < line.size())
      secrets.emplace_back(line.substr(colon + 1));
  }
  // Longest first, so that a secret containing another goes whole.
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    if (s.size() < 4) continue;  // a short "secret" would blank ordinary words
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
      text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

std::string RunResult::Describe(std::string_view what, size_t maxBytes) const {
  std::string out(what);
  if (!Started) {
    out += ": could not start: " + Error;
  } else if (TimedOut) {
    out += ": " + Error;
  } else if (Signal != 0) {
    out += ": ended by signal " + std::to_string(Signal);
  } else {
    out += ": exit status " + std::to_string(ExitCode);
  }
  std::string_view o = core::TrimSpace(Output);
  if (!o.empty()) {
    out += ": ";
    const size_t room = maxBytes > out.size() ? maxBytes - out.size() : 0;
    std::string_view cut = core::CutUTF8(o, room);
    out.append(cut);
    if (cut.size() < o.size() || Truncated) out += " [...]";
  }
  return out;
}

RunResult RunBlocking(const Command& c) {
  RunResult r;
  if (!acceptableProgram(c.Program)) {
    r.Error = "program \"" + logx::Escaped(c.Program) + "\" is not an absolute path";
    return r;
  }
  if (c.Uid.has_value() != c.Gid.has_value()) {
    // A user without its group would keep root's groups (and the reverse
    // root's uid): both or neither.
    r.Error = "a program run as a user needs both its uid and its gid";
    return r;
  }
  const std::vector<std::string> args = ArgvOf(c);
  for (const auto& a : args)
    if (a.find('\0') != std::string::npos) {
      r.Error = "an argument holds a NUL byte";
      return r;
    }
  std::vector<std::string> env = baseEnv();
  for (const auto& e : c.Env) {
    const size_t eq = e.find('=');
    if (eq == 0 || eq == std::string::npos || e.find('\0') != std::string::npos) continue;
    // A later entry replaces the base entry of the same name.
    std::erase_if(env, [&](const std::string& b) { return b.compare(0, eq + 1, e, 0, eq + 1) == 0; });
    env.push_back(e);
  }
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const std::string dir = c.WorkingDir.empty() ? "/" : c.WorkingDir;

  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    r.Error = "pipe: " + core::ErrnoText(errno);
    return r;
  }
  core::UniqueFd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    r.Error = "pipe: " + core::ErrnoText(errno);
    return r;
  }
  core::UniqueFd outRead(outPipe[0]), outWrite(outPipe[1]);
  core::UniqueFd outFile;
  if (!c.StdoutFile.empty()) {
    outFile.reset(::open(c.StdoutFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (outFile.get() < 0) {
      r.Error = core::OsErrorText("create", c.StdoutFile, errno);
      return r;
    }
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    r.Error = "fork: " + core::ErrnoText(errno);
    return r;
  }
  if (pid == 0) child(c, inRead.get(), outWrite.get(), outFile.get(), argv.data(), envp.data(), dir.c_str());
  ::setpgid(pid, pid);  // also here, so the group exists before any kill
  inRead.reset();
  outWrite.reset();
  outFile.reset();
  setNonBlocking(inWrite.get());
  setNonBlocking(outRead.get());
  if (c.Stdin.empty()) inWrite.reset();

  const auto deadline = Clock::now() + std::max(c.Timeout, core::Duration(std::chrono::milliseconds(1)));
  size_t fed = 0;
  bool outOpen = true;
  // Read a little beyond the bound, so that a secret that straddles it is
  // still whole when it is scrubbed; the cut comes after the scrub.
  size_t slack = c.Stdin.size();
  for (const auto& s : c.Secrets) slack += s.size();
  const size_t cap = c.MaxOutput + std::min<size_t>(slack, 1 << 20);
  char buf[16 * 1024];
  // Until the output ends: a program that exits closes its end; one that
  // leaves a child behind holding it is cut off at the deadline.
  while (outOpen) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      r.TimedOut = true;
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    fds[n++] = {outRead.get(), POLLIN, 0};
    if (inWrite.get() >= 0) fds[n++] = {inWrite.get(), POLLOUT, 0};
    const int ms = static_cast<int>(std::min<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1, 1000));
    if (::poll(fds, n, ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > 1 && fds[1].revents != 0) {
      const ssize_t w = ::write(inWrite.get(), c.Stdin.data() + fed, c.Stdin.size() - fed);
      if (w > 0) fed += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || fed == c.Stdin.size()) inWrite.reset();
    }
    if (fds[0].revents != 0) {
      const ssize_t got = ::read(outRead.get(), buf, sizeof buf);
      if (got > 0) {
        appendBounded(r, buf, static_cast<size_t>(got), cap);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        outOpen = false;
      }
    }
  }
  inWrite.reset();
  if (r.TimedOut) ::kill(-pid, SIGKILL);

  int status = 0;
  for (;;) {
    // The output ended: the program is gone or about to be; past the
    // deadline it is killed (group and all) and reaped.
    const pid_t w = ::waitpid(pid, &status, r.TimedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      r.Error = "wait: " + core::ErrnoText(errno);
      return r;
    }
    if (Clock::now() >= deadline) {
      r.TimedOut = true;
      ::kill(-pid, SIGKILL);
      continue;
    }
    ::usleep(2000);
  }
  r.Started = true;
  if (WIFEXITED(status)) {
    r.ExitCode = WEXITSTATUS(status);
    if (r.ExitCode == 127 && !r.TimedOut) {
      // exec failed in the child: tell the row so, rather than "exit 127".
      if (::access(c.Program.c_str(), X_OK) != 0) {
        r.Started = false;
        r.Error = "exec " + c.Program + ": " + core::ErrnoText(errno);
      }
    }
  } else if (WIFSIGNALED(status)) {
    r.ExitCode = -1;
    r.Signal = WTERMSIG(status);
  }
  if (r.TimedOut) r.Error = "timed out after " + core::FormatDuration(c.Timeout);
  r.Output = Scrub(std::move(r.Output), c);
  if (r.Output.size() > c.MaxOutput) {
    r.Output.resize(core::CutUTF8(r.Output, c.MaxOutput).size());
    r.Truncated = true;
  }
  return r;
}

boost::asio::awaitable<RunResult> ProcessRunner::Run(Command c) {
  // The job holds only a pointer into this frame, which outlives it (see
  // blocking::Run on g++ 12 and owning callables).
  const Command* cp = &c;
  auto job = [cp] { return RunBlocking(*cp); };
  co_return co_await blocking::Run(job);
}

}  // namespace agent
