#pragma once
// Running a program with an optional time-out and collecting what it prints.
// Failures (not found, non-zero exit, signal, time-out) are reported inside
// the result, never as a failed call.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"

namespace util {

struct Options {
  bool CaptureOutput = false;  // stdout and stderr into one buffer, in write order
  core::Duration Timeout{};    // zero or less: none
  std::string WorkingDir;      // empty: the server's own
  // "NAME=value" entries replacing the environment; absent: inherit ours.
  // The program is looked up on the server's PATH either way.
  std::optional<std::vector<std::string>> Env;
};

struct CommandResult {
  bool Available = false;  // true exactly when Error is empty
  std::string Output;
  std::string Error;
  int ExitCode = 0;  // the non-zero exit status, -1 when ended by a signal
};

// "available" always; "output" and "error" left out when empty, "exit_code"
// when 0.
boost::json::object ToJson(const CommandResult& r);

// Runs on the blocking pool, never on an I/O thread.
boost::asio::awaitable<CommandResult> ExecuteCommandWithOptions(Options opts, std::string name,
                                                                std::vector<std::string> args);

// The same on the calling thread. Always reaps the child and closes every
// descriptor it opened; once the program has exited (or was killed at the
// time-out) it stops reading, even if a process it left behind still holds
// the output pipe.
CommandResult ExecuteCommandBlocking(const Options& opts, const std::string& name,
                                     const std::vector<std::string>& args);

}  // namespace util
