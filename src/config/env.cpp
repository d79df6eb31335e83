/*
 * Copies the value into a string, so later environment changes cannot affect what callers hold.
 */
#include "config/env.h"

#include <cstdlib>

namespace config {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace config
