#pragma once
// Host names as the node's programs take them: nginx's server_name, the
// certificate folders and paths made from a site's domain, the ACME client's
// contact domain. Pure text rules, tested on their own.

#include <string_view>

namespace services {

// Labels of ASCII letters, digits and hyphens joined by single dots, each
// label 1 to 63 characters and neither starting nor ending with a hyphen, at
// most 253 characters in all; with `wildcard`, the name may start with "*.".
// A leading hyphen would reach the agent's commands as an option.
bool IsHostName(std::string_view name, bool wildcard);

}  // namespace services
