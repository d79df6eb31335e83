#pragma once
// Folders below a hosting user's home, made and checked as root without
// ever following a link: each element is opened relative to the one above
// it with O_NOFOLLOW, so a user who swaps a folder of theirs for a link
// cannot steer a mkdir, chown or chmod of the agent anywhere else.
// Blocking: run on the blocking pool.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace agent::jobs {

struct FolderRule {
  uid_t Uid = 0;
  gid_t Gid = 0;
  mode_t Mode = 0755;
};

enum class Existing {
  kKeep,      // an existing folder is left as it is
  kFix,       // an existing folder gets the rule's owner and mode
  kRootOnly,  // an existing folder must belong to root and be writable by no one else
};

struct FolderStep {
  FolderRule Rule;
  Existing IfExists = Existing::kKeep;
};

// Walks `rel` ("a/b/c", no "." or ".." elements) below the folder `base`
// (a trusted path of the agent's, such as the home root), one element at a
// time, calling `step(index, name)` for the rule of each element: missing
// folders are made with it, existing ones treated as it says. A link or
// anything but a folder on the way fails, naming the path.
core::Status EnsureFolders(const std::string& base, std::string_view rel,
                           const std::function<FolderStep(size_t index, std::string_view name)>& step);

// The same for one rule per element, in order (rules.size() == elements).
core::Status EnsureFolders(const std::string& base, std::string_view rel, const std::vector<FolderStep>& steps);

// The elements of a relative path; empty when one is "", "." or "..".
std::vector<std::string> PathElements(std::string_view rel);

}  // namespace agent::jobs
