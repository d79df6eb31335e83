#pragma once
// File work in a site's tree for the file jobs. Root never writes into a
// hosting user's tree: every write below a docroot happens in a child of the
// agent that has dropped to the owner's uid and gid (no supplementary
// groups, no new privileges), and every path below the docroot is resolved
// with openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), so a link the user
// planted ends the work instead of steering it out of the site. What the
// owner could not do by hand, the agent cannot be made to do for them.
//
// The upload spool is the agent's side: a spool file is taken only when it
// lies directly in the spool folder under its upload id and is a regular
// file with one link and the announced size, all checked on the descriptor
// that is then read (opened without following a link).
//
// Blocking: run on the blocking pool.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent/jobs/site_layout.h"
#include "core/duration.h"
#include "core/error.h"
#include "core/os.h"

namespace agent::jobs {

// Identity of a spool file refused by the checks below; the upload fails
// with its text and nothing is written.
inline constexpr std::string_view kErrSpoolRefused = "spool file refused";

// The spool file of an upload, opened for reading. `spoolDir` is the agent's
// own spool folder (host path); `tmpPath` and `size` are the job's values
// (tmpPath as the server names it, without the agent's root prefix;
// `spoolHostDir` is what it must lie in). Refusals carry kErrSpoolRefused.
core::Result<core::UniqueFd> OpenSpoolFile(const std::string& spoolDir, std::string_view spoolHostDir,
                                           std::string_view uploadID, std::string_view tmpPath, int64_t size);

// Removes the upload's spool file (a missing one is fine).
core::Status RemoveSpoolFile(const std::string& spoolDir, std::string_view uploadID);

// Removes the entries of the spool folder (files and links, never followed;
// folders are left) last changed more than `maxAge` before now; the number
// removed.
core::Result<int> SweepSpool(const std::string& spoolDir, core::Duration maxAge);

// A folder inside a site: the docroot as a path below the home root
// ("alice/sites/a.test/public_html", the agent's own checked value) and a
// folder below it ("" for the docroot itself, else "a/b", no "." or "..").
struct SiteFolder {
  std::string HomeRoot;    // host path of the home root (the agent's, trusted)
  std::string DocrootRel;  // below HomeRoot
  std::string Rel;         // below the docroot
  AccountIds Owner;
};

// The relative folder of a job's "target_relative_path" ("/" or "/a/b"):
// elements without "", "." or ".."; refused (kErrRefusedRowValue) otherwise.
core::Result<std::string> TargetFolder(std::string_view targetRelativePath);
// Whether a job's file name is a plain base name: not empty, not "." or
// "..", no "/", "\", NUL or other control character.
core::Status CheckBaseName(std::string_view what, std::string_view name);

// Writes the content of `src` (read from its start) into `dir`/`name` as the
// owner: a temporary file in that folder, written, fsync'ed, renamed over
// the target (a link there is replaced, never followed; a folder there
// fails), the folder fsync'ed. `tmpName` is the temporary's name.
core::Status PlaceFileAsOwner(const SiteFolder& dir, const std::string& name, const std::string& tmpName, int src,
                              core::Duration timeout);

// Removes `dir`/`name` as the owner when it is there and not a folder.
core::Status RemoveAsOwner(const SiteFolder& dir, const std::string& name);

// Renames `dir`/`tmpName` (a regular file) as the owner to the first of
// `names` that does not exist, never replacing anything; the name used.
// The temporary is removed when none is free.
core::Result<std::string> PublishAsOwner(const SiteFolder& dir, const std::string& tmpName,
                                         const std::vector<std::string>& names);

// Which of `items` exist in the folder (not followed when links); the folder
// itself is resolved as above and must be a folder.
core::Result<std::vector<std::string>> ExistingItems(const SiteFolder& dir, const std::vector<std::string>& items);

// "name.ext", "name (1).ext", ... "name (count-1).ext": the names an archive
// may take, the extension being the one of `ext` (".zip").
std::vector<std::string> NumberedNames(std::string_view name, std::string_view ext, int count);

}  // namespace agent::jobs
