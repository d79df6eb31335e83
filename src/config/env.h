#pragma once
// The one reader of the process environment for settings. Every setting that
// comes from the environment is read through it, so that they all agree on
// what an empty variable means: unset.

#include <functional>
#include <optional>
#include <string>

namespace config {

// Looks up one variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment's value of name; nullopt when it is unset or empty.
std::optional<std::string> GetEnv(const std::string& name);

}  // namespace config
