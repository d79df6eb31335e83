/*
 * Counts the CPUs open to the process and words failed system calls.
 */
#include "core/os.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/text.h"

namespace core {

unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // Used when the mask cannot be read; hardware_concurrency may return 0.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::string OsErrorText(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

}  // namespace core
