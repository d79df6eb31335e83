#include "redis/command.h"

#include <hiredis/hiredis.h>

#include <new>

namespace redis::detail {

void AppendCommand(std::string& out, const std::vector<std::string>& argv) {
  // Kept per thread: a pipeline formats many commands in a row.
  thread_local std::vector<const char*> ptrs;
  thread_local std::vector<size_t> lens;
  ptrs.clear();
  lens.clear();
  for (const auto& a : argv) {
    ptrs.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  int n = redisFormatCommandArgv(&cmd, static_cast<int>(argv.size()), ptrs.data(), lens.data());
  if (n < 0) throw std::bad_alloc();
  out.append(cmd, static_cast<size_t>(n));
  redisFreeCommand(cmd);
}

}  // namespace redis::detail
