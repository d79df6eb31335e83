#pragma once
// A Runner for unit tests: records every command and answers from a script,
// so that no test starts a real program on the host.

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "agent/runner.h"

namespace testsupport {

class FakeRunner : public agent::Runner {
 public:
  // Answers a command; the default answers every command with success.
  std::function<agent::RunResult(const agent::Command&)> answer;
  std::vector<agent::Command> commands;  // in order of Run

  boost::asio::awaitable<agent::RunResult> Run(agent::Command c) override {
    commands.push_back(c);
    if (answer) co_return answer(commands.back());
    agent::RunResult ok;
    ok.Started = true;
    co_return ok;
  }

  // The argument vectors run so far.
  std::vector<std::vector<std::string>> Argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : commands) out.push_back(agent::ArgvOf(c));
    return out;
  }

  static agent::RunResult Exit(int code, std::string output = {}) {
    agent::RunResult r;
    r.Started = true;
    r.ExitCode = code;
    r.Output = std::move(output);
    return r;
  }
};

}  // namespace testsupport
