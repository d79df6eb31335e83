#pragma once
// Lexical path handling shared by the backup download and the file manager.
// Pure functions over text, with no file system access, so that they can be
// tested and fuzzed on their own.

#include <string>
#include <string_view>

namespace services {

// Lexical cleaning of a slash-separated path: repeated slashes, "." and
// ".." elements are resolved without looking at the file system; "" is ".".
std::string CleanPath(std::string_view path);
// Whether the cleaned absolute path lies strictly below root (both cleaned).
bool IsBelow(std::string_view root, std::string_view path);

}  // namespace services
