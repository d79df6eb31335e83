// The file manager's path confinement under hostile input. The input is a
// requested path, optionally followed by "\n" and an entry name; both go
// through the lexical routines (with invariants checked against a second,
// plain implementation) and through the resolving ones over a fixed tree
// of folders and links made at start:
//
//   <tmp>/outside/secret.txt
//   <tmp>/site/a/b/file.txt          the docroot is <tmp>/site
//   <tmp>/site/in -> a, out -> ../outside, abs_out -> <tmp>/outside,
//              dangling -> nowhere, loop -> loop, file_out -> ../outside/secret.txt,
//              a/up -> ../../outside
//
// Whatever the input, a path that a routine accepts must lie inside the
// resolved site root, also with every link resolved.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "services/file_paths.h"
#include "services/path_clean.h"

namespace {

namespace fs = std::filesystem;
using namespace services;

std::string gBase;
std::string gSite;  // the docroot, resolved
std::string gSiteLink;  // a docroot whose last element is a link

void removeTree() {
  std::error_code ec;
  if (!gBase.empty()) fs::remove_all(gBase, ec);
}

void makeTree() {
  char tmpl[] = "/tmp/qm-paths-fuzz.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  char* real = ::realpath(dir, nullptr);
  gBase = real;
  ::free(real);
  std::atexit(removeTree);
  fs::path b = gBase;
  fs::create_directories(b / "outside");
  fs::create_directories(b / "site" / "a" / "b");
  std::ofstream(b / "outside" / "secret.txt") << "secret";
  std::ofstream(b / "site" / "a" / "b" / "file.txt") << "inside";
  fs::create_directory_symlink("a", b / "site" / "in");
  fs::create_directory_symlink("../outside", b / "site" / "out");
  fs::create_directory_symlink(b / "outside", b / "site" / "abs_out");
  fs::create_symlink("nowhere", b / "site" / "dangling");
  fs::create_symlink("loop", b / "site" / "loop");
  fs::create_symlink("../outside/secret.txt", b / "site" / "file_out");
  fs::create_directory_symlink("../../outside", b / "site" / "a" / "up");
  fs::create_directory_symlink("site", b / "rootlink");
  gSite = (b / "site").string();
  gSiteLink = (b / "rootlink").string();
}

bool lexicallyInside(const std::string& root, const std::string& p) {
  return p == root || IsBelow(root, p);
}

// Where a path leads with every link resolved; empty when it does not.
std::string real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  ::free(r);
  return out;
}

void checkLexical(std::string_view requested, std::string_view other) {
  std::string clean = cleanRequestPath(requested);
  FUZZ_CHECK(!clean.empty() && clean.front() == '/');
  FUZZ_CHECK(clean.find('\\') == std::string::npos);
  FUZZ_CHECK(cleanRequestPath(clean) == clean);
  FUZZ_CHECK(clean == "/" || clean.back() != '/');
  FUZZ_CHECK(clean.find("//") == std::string::npos);
  for (std::string_view e : {std::string_view("/../"), std::string_view("/./")})
    FUZZ_CHECK((clean + "/").find(e) == std::string::npos);
  // Joined below any root, the cleaned path stays inside it.
  FUZZ_CHECK(ensureInside("/srv/site", JoinPath("/srv/site", std::string_view(clean).substr(1))));
  if (clean != "/") FUZZ_CHECK(JoinPath(DirOf(clean), BaseOf(clean)) == clean);

  // ensureInside against the plain element-wise test, for absolute paths.
  std::string root = CleanPath(other), target = CleanPath(requested);
  auto inside = ensureInside(other, requested);
  if (root.front() == '/' && target.front() == '/') {
    FUZZ_CHECK(inside.has_value() == lexicallyInside(root, target));
    if (!inside) FUZZ_CHECK(core::Is(inside.error(), kErrFileAccessDenied));
  }

  // A valid name is one element that cleaning keeps as it is.
  if (validateBaseName(other)) {
    FUZZ_CHECK(CleanPath(JoinPath("/d", other)) == "/d/" + std::string(other));
    FUZZ_CHECK(BaseOf(JoinPath("/d", other)) == other);
  } else {
    FUZZ_CHECK(core::Is(validateBaseName(other).error(), kErrInvalidFilePath));
  }
}

void checkResolved(std::string_view requested, std::string_view name, bool viaLink) {
  const std::string& docroot = viaLink ? gSiteLink : gSite;
  if (auto r = safeExistingPath(docroot, requested)) {
    FUZZ_CHECK(!viaLink);  // a docroot that is a link is refused
    FUZZ_CHECK(r->root == gSite);
    FUZZ_CHECK(lexicallyInside(gSite, r->path));
    FUZZ_CHECK(real(r->path) == r->path);
    if (auto fd = OpenResolved(r->path, O_PATH, "open"); fd) {
      struct stat st {};
      FUZZ_CHECK(::fstat(fd->get(), &st) == 0);
    }
    if (validateBaseName(name)) {
      if (auto st = ensureLinkInside(r->root, r->path, name); st) {
        std::string p = JoinPath(r->path, name);
        struct stat lst {};
        if (::lstat(p.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
          FUZZ_CHECK(lexicallyInside(gSite, real(p)));
      }
    }
  } else if (!viaLink) {
    FUZZ_CHECK(!r.error().text.empty());
  }

  if (auto r = safePathNoFollowFinal(docroot, requested)) {
    FUZZ_CHECK(!viaLink);
    FUZZ_CHECK(lexicallyInside(gSite, r->path));
    // The folder holding the entry (unless it is the root itself) is a
    // real one inside the root...
    if (r->path != gSite) FUZZ_CHECK(lexicallyInside(gSite, real(std::string(DirOf(r->path)))));
    struct stat lst {};
    FUZZ_CHECK(::lstat(r->path.c_str(), &lst) == 0);
    // ...and an entry that is a link leads inside too.
    if (S_ISLNK(lst.st_mode)) FUZZ_CHECK(lexicallyInside(gSite, real(r->path)));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeTree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;  // long paths only meet the name-length limits
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view requested = in.substr(0, nl);
  std::string_view other = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  checkLexical(requested, other);
  checkResolved(requested, other, false);
  checkResolved(requested, other, true);
  return 0;
}
