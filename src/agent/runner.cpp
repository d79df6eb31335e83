#include "agent/runner.h"

namespace agent {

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

}  // namespace agent
