#include "services/host_name.h"

namespace services {

namespace {

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!isHostChar(c)) return false;
  return true;
}

}  // namespace

bool IsHostName(std::string_view name, bool wildcard) {
  if (name.empty() || name.size() > 253) return false;
  std::string_view rest = name;
  if (wildcard && rest.starts_with("*.")) rest.remove_prefix(2);
  // Every piece between dots is a label: a leading, trailing or doubled dot
  // leaves an empty one.
  for (;;) {
    size_t dot = rest.find('.');
    if (!isLabel(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace services
