#pragma once
// The one way the agent starts a program. No shell: an absolute program
// path and an argument list, with "--" put before the operands; a clean
// environment; secrets fed on standard input, never on the command line;
// a deadline; output bounded and scrubbed of the secrets before anyone
// (row, log) sees it.
//
// Runner is an interface so that unit tests replace it with a fake that
// records the commands and answers them (tests/support/agent_fake_runner.h):
// no test starts a real useradd or nginx.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"

namespace agent {

struct Command {
  std::string Program;                // absolute path (Tools); anything else is refused
  std::vector<std::string> Options;   // after argv[0], before "--"
  std::vector<std::string> Operands;  // after "--" (left out, with "--", when empty)
  std::string Stdin;                  // written to the program, then closed; may hold secrets
  std::vector<std::string> Secrets;   // removed from the output (Stdin's lines are added)
  std::vector<std::string> Env;       // "NAME=value" added to the clean environment
  std::string WorkingDir;             // empty: "/"
  // Standard output into this file instead of the captured output (which
  // keeps standard error only): a path of the agent's own, created by the
  // agent (root, 0600, exclusively, links not followed) before the program
  // starts, so that a program run as a user can write a stream (an archive,
  // a dump) where that user has no access. Empty: captured with stderr.
  std::string StdoutFile;
  core::Duration Timeout = std::chrono::seconds(60);
  size_t MaxOutput = 64 * 1024;       // stdout and stderr together, in write order
  // Run as this user and group (no supplementary groups); nullopt: as root.
  std::optional<uid_t> Uid;
  std::optional<gid_t> Gid;
};

struct RunResult {
  bool Started = false;    // false: the program could not be started (Error says why)
  bool TimedOut = false;   // killed at the deadline
  int ExitCode = 0;        // exit status; -1 when ended by a signal
  int Signal = 0;          // the signal that ended it, 0 when none
  std::string Output;      // bounded, secrets replaced by "[redacted]"
  bool Truncated = false;  // output beyond MaxOutput was dropped
  std::string Error;       // why it did not start, or ""

  bool Ok() const { return Started && !TimedOut && ExitCode == 0 && Signal == 0; }
  // One line for a row's error text: what failed, then the output, cut.
  std::string Describe(std::string_view what, size_t maxBytes = 4096) const;
};

// The argument vector a Command runs with: Program, Options, then "--" and
// the Operands when there are any.
std::vector<std::string> ArgvOf(const Command& c);

// Replaces every secret (and every line of stdin) in text by "[redacted]".
std::string Scrub(std::string text, const Command& c);

class Runner {
 public:
  virtual ~Runner() = default;
  // Never fails as a call: a program that cannot start, fails or times out
  // is described in the result.
  virtual boost::asio::awaitable<RunResult> Run(Command c) = 0;
};

// The real runner: posix_spawn-style fork/exec on the blocking pool.
class ProcessRunner : public Runner {
 public:
  boost::asio::awaitable<RunResult> Run(Command c) override;
};

// The same, on the calling thread (the blocking pool's side of Run).
RunResult RunBlocking(const Command& c);

}  // namespace agent
