#pragma once
// Content types of files: our own table by file name extension, and a small
// rule set that recognises common formats from a file's first bytes.

#include <string_view>

namespace http {

// The type registered for an extension written with its dot (".png"),
// compared without regard to case; empty when none is registered.
std::string_view MimeTypeByExtension(std::string_view ext);

// The extension of a file name: from its last "." on; empty without one.
std::string_view FileExtension(std::string_view name);

// How many leading bytes SniffContentType looks at.
inline constexpr size_t kSniffLength = 512;

// The type of content judged from its first bytes (at most kSniffLength are
// looked at): a known signature, else text when no byte looks binary, else
// "application/octet-stream".
std::string_view SniffContentType(std::string_view head);

}  // namespace http
