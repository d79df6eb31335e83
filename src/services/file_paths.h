#pragma once
// Confinement of the file manager to a site's document root. Every path a
// caller sends passes through these routines before anything on the node is
// touched; they are the boundary between a site's owner and the rest of the
// machine, so they stay small and are tested with hostile paths.
//
// The answers: a path that leads outside the resolved site root (through
// "..", a symbolic link, a link in an intermediate folder) is
// kErrFileAccessDenied; a malformed name is kErrInvalidFilePath; a path that
// cannot be resolved (missing element, dangling link, link loop, a name too
// long, a NUL byte) is the operating system's error with the operation and
// the absolute path, like "lstat /home/u/site/x: no such file or directory".
//
// Resolution and use are two steps, and a folder can be swapped for a link
// between them. OpenResolved closes that window for the opens that follow a
// resolution: it refuses a symbolic link in any element of the resolved
// path, so whatever was checked is what gets opened, and the operations then
// work relative to that descriptor with the *at calls.
//
// The docroot itself is named by the site's record, but its folders may
// belong to the site's owner (a home folder), who could put a link there and
// move the site onto another user's files. So a link met while resolving the
// docroot counts only when root owns it; any other is refused like a path
// outside the site. Links below the resolved root are the owner's own and
// only have to stay inside.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/os.h"

struct open_how;  // <linux/openat2.h>

namespace services {

inline constexpr std::string_view kErrInvalidFilePath = "invalid file path";
inline constexpr std::string_view kErrFileAccessDenied = "file access denied";
// Identity of an operating system error for a path that does not exist
// (ENOENT), for callers that treat a missing path apart.
inline constexpr std::string_view kErrNotExist = "file does not exist";

// A resolved path with the root it was checked against and the caller's
// path in its clean form ("/" stands for the root).
struct SafePath {
  std::string path;   // absolute; for safePathNoFollowFinal the final link itself
  std::string root;   // the resolved site root
  std::string clean;  // cleanRequestPath of the caller's path
};

// "<op> <path>: <reason>" with the reason in lower case ("no such file or
// directory"); ENOENT carries the identity kErrNotExist.
core::Error osError(std::string_view op, std::string_view path, int err);

// Backslashes become "/", one "/" goes in front, then lexical cleaning: the
// result begins with "/" and has no ".." element ("" and "/../.." give "/",
// "../../etc" gives "/etc", below the site root).
std::string cleanRequestPath(std::string_view path);
// Whether target lies at or below root, both cleaned lexically: an
// escaping target is kErrFileAccessDenied; an absolute path against a
// relative one cannot be compared and fails with its own text.
core::Status ensureInside(std::string_view root, std::string_view target);
// A name for a new entry: not empty, not "." or "..", no "/" or "\".
core::Status validateBaseName(std::string_view name);
// The docroot cleaned and with every symbolic link resolved. A docroot that
// is relative, whose last element is itself a symbolic link, or that passes
// through a link not owned by root, is refused as kErrFileAccessDenied: a
// link there could move the site root anywhere.
core::Result<std::string> resolveSiteRoot(std::string_view docroot);
// Every symbolic link of an absolute path resolved, each one only when root
// owns it (else kErrFileAccessDenied); the operating system's error for a
// missing element or a dangling link.
core::Result<std::string> resolveRootOwnedLinks(std::string_view path);
// A path that must exist, every link followed (the last one too); where it
// leads must lie inside the resolved site root.
core::Result<SafePath> safeExistingPath(std::string_view docroot, std::string_view requested);
// A path whose last element is acted on itself (rename, delete): its folder
// is resolved and must lie inside, the last element must exist, and when it
// is a link, the place it leads to must lie inside too. The result is the
// link itself, not its destination. "/" gives the root at once.
core::Result<SafePath> safePathNoFollowFinal(std::string_view docroot, std::string_view requested);
// An existing entry named `name` in the resolved folder `dir`: when it is a
// symbolic link, it must resolve (else the operating system's error) to a
// place inside root (else kErrFileAccessDenied). A missing entry passes.
core::Status ensureLinkInside(std::string_view root, std::string_view dir, std::string_view name);
// Total size of the file system holding path (blocks x block size); 0 when
// it cannot be read.
int64_t filesystemTotalBytes(const std::string& path);

// Opens a path that one of the routines above resolved, refusing a symbolic
// link in any of its elements (kErrFileAccessDenied): a link swapped in
// after the check is never followed. `op` names the operation in errors.
// Where openat2 is refused (ENOSYS on old kernels, EPERM from a system call
// filter) the path is walked from "/" one element at a time with
// O_NOFOLLOW, so it fails closed there too.
core::Result<core::UniqueFd> OpenResolved(const std::string& path, int flags, std::string_view op);
// The openat2 call OpenResolved makes (raw system call arguments, -1 and
// errno on failure). Tests replace it to force the element walk, and to
// change the tree at the moment of the open.
using Openat2Call = long (*)(const char* path, struct open_how* how);
extern Openat2Call gOpenat2;

// The directory part and the last element of a cleaned absolute path
// ("/a/b" gives "/a" and "b"; "/a" gives "/" and "a").
std::string_view DirOf(std::string_view path);
std::string_view BaseOf(std::string_view path);
// dir + "/" + name without a doubled slash; an empty dir gives name.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace services
