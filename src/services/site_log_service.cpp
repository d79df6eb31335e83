#include "services/site_log_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <variant>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/blocking.h"
#include "core/json_writer.h"
#include "core/os.h"
#include "core/text.h"
#include "db/record_reader.h"
#include "services/path_clean.h"
#include "services/file_paths.h"
#include "services/site_service.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr int64_t kLogTailBytes = 262144;
constexpr int64_t kDefaultLogLines = 200;
constexpr int64_t kMaxLogLines = 1000;
constexpr int64_t kMaxVhostBytes = 1048576;

struct LogFile {
  std::string_view type;
  std::string_view file;
};
constexpr std::array<LogFile, 4> kLogFiles{{
    {"access", "access.log"},
    {"error", "error.log"},
    {"app", "app.log"},
    {"build", "build.log"},
}};

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return CleanPath(p);
  return joinPath(cwd, p);
}

// Whether the clean absolute path lies in (or is) the clean absolute dir.
bool within(const std::string& dir, const std::string& path) {
  if (path == dir || dir == "/") return true;
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

std::optional<std::string> resolvedRealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Opens the entry `name` of a checked folder for reading, never through a
// link and without ever waiting on it: O_NONBLOCK keeps a named pipe from
// blocking the open, and anything but a regular file is refused after
// fstat. Returns the descriptor or the problem's text.
std::variant<int, std::string> openRegularAt(int dirfd, const std::string& name, const std::string& path,
                                             std::string_view what) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return core::OsErrorText("open", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::OsErrorText("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fmt::format("{} is not a regular file", what);
  }
  return fd;
}

// Up to max bytes from the descriptor's position; the error's text on failure.
std::variant<std::string, std::string> readUpTo(int fd, int64_t max, const std::string& path) {
  std::string buf(static_cast<size_t>(max), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::variant<std::string, std::string>(std::in_place_index<1>, core::OsErrorText("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(buf));
}

struct TailResult {
  std::string text;
  bool partialFirst = false;
  std::string error;  // set: text is empty
};

// The last kLogTailBytes of the file, using the size read before opening.
TailResult tailTextFile(int dirfd, const std::string& name, const std::string& path, int64_t size) {
  TailResult out;
  auto opened = openRegularAt(dirfd, name, path, "log path");
  if (auto* e = std::get_if<std::string>(&opened)) {
    out.error = std::move(*e);
    return out;
  }
  core::UniqueFd fd(std::get<int>(opened));
  if (size > kLogTailBytes) {
    if (::lseek(fd.get(), size - kLogTailBytes, SEEK_SET) < 0) {
      out.error = core::OsErrorText("seek", path, errno);
      return out;
    }
    out.partialFirst = true;
  }
  auto read = readUpTo(fd.get(), kLogTailBytes, path);
  if (read.index() == 1) {
    out.error = std::move(std::get<1>(read));
    out.partialFirst = false;
    return out;
  }
  out.text = std::move(std::get<0>(read));
  return out;
}

// The whole file-system side of a log read, run on the blocking pool.
// The deployed virtual host of a site: the site joined with its managed-site
// row ("s" and "m").
struct DeployedVhostColumns {
  static constexpr std::string_view kList =
      "s.id::text, m.runtime_id::text, m.domain, m.config_path, m.enabled, m.ssl_enabled, m.last_deployed_at";
  static constexpr int kCount = db::CountColumns(kList);
};

core::Result<SiteNginxVhostConfig> readDeployedVhost(const db::Row& row) {
  db::RecordReader r(row, DeployedVhostColumns::kCount);
  SiteNginxVhostConfig cfg;
  cfg.SiteID = r.String();
  cfg.RuntimeID = r.String();
  cfg.Domain = r.String();
  cfg.ConfigPath = r.String();
  cfg.Enabled = r.Bool();
  cfg.SSLEnabled = r.Bool();
  cfg.LastDeployedAt = r.OptTime();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return cfg;
}

// The virtual host the oldest runtime would hold for a site: the site ("s")
// and that runtime ("r"), whose managed sites folder comes last.
struct RuntimeVhostColumns {
  static constexpr std::string_view kList =
      "s.id::text, s.domain, s.ssl_enabled, COALESCE(r.id::text, ''), COALESCE(r.managed_sites_path, '')";
  static constexpr int kCount = db::CountColumns(kList);
};

struct RuntimeVhost {
  SiteNginxVhostConfig cfg;
  std::string sitesPath;
};

core::Result<RuntimeVhost> readRuntimeVhost(const db::Row& row) {
  db::RecordReader r(row, RuntimeVhostColumns::kCount);
  RuntimeVhost v;
  v.cfg.SiteID = r.String();
  v.cfg.Domain = r.String();
  v.cfg.SSLEnabled = r.Bool();
  v.cfg.RuntimeID = r.String();
  v.sitesPath = r.String();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return v;
}

// The text of a failure that resolving or opening `path` met: the system's
// answer for the path itself (asked only for the text; nothing is opened).
core::Error statFailure(const std::string& path, const core::Error& e) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  return e;
}

}  // namespace

bool ReadSiteLogFile(SiteLogResponse& resp, const std::string& logDir, int64_t limit) {
  // Containment: lexically first, then on the real paths, so that a link to
  // a place outside the directory is refused. A log directory that is
  // itself a link is refused too: it would make any directory of the node
  // the site's log directory; and a link on the way counts only when root
  // owns it (the site's owner may own folders of the path). A log
  // directory that is not absolute would be taken from the server's
  // working directory, whose files are not the site's.
  if (logDir.empty() || logDir.front() != '/') return false;
  std::string dir = absPath(logDir), path = absPath(resp.LogPath);
  if (!within(dir, path) || path == dir) return false;
  struct stat lst {};
  if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) return false;

  // What is read is opened through the resolved, checked folder, never by
  // its path again.
  auto missingOr = [&](const core::Error& e) {
    if (core::Is(e, kErrFileAccessDenied)) return false;
    if (!core::Is(e, kErrNotExist)) {
      core::Error failure = statFailure(resp.LogPath, e);
      // Missing after all: reported by exists alone.
      if (!core::Is(failure, kErrNotExist)) resp.ReadError = std::move(failure.text);
    }
    return true;
  };
  auto realDir = resolveRootOwnedLinks(dir);
  if (!realDir) return missingOr(realDir.error());
  auto dirFd = OpenResolved(*realDir, O_RDONLY | O_DIRECTORY | O_NONBLOCK, "stat");
  if (!dirFd) return missingOr(dirFd.error());
  std::string name(BaseOf(path));
  std::string rel = path.substr(dir == "/" ? 1 : dir.size() + 1);
  if (rel != name) return false;  // the log files lie in the folder itself

  struct stat st {};
  if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    if (err != ENOENT) resp.ReadError = core::OsErrorText("stat", resp.LogPath, err);
    return true;
  }
  if (S_ISLNK(st.st_mode)) {
    // A log file that is a link (rotation): root's, and leading inside.
    if (st.st_uid != 0) return false;
    auto real = resolveRootOwnedLinks(JoinPath(*realDir, name));
    if (!real) return missingOr(real.error());
    if (!within(*realDir, *real) || *real == *realDir) return false;
    auto fileDir = OpenResolved(std::string(DirOf(*real)), O_RDONLY | O_DIRECTORY | O_NONBLOCK, "stat");
    if (!fileDir) return missingOr(fileDir.error());
    *dirFd = std::move(*fileDir);
    name = std::string(BaseOf(*real));
    if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err != ENOENT) resp.ReadError = core::OsErrorText("stat", resp.LogPath, err);
      return true;
    }
    if (S_ISLNK(st.st_mode)) return true;  // swapped meanwhile: read nothing
  }
  if (S_ISDIR(st.st_mode)) {
    resp.ReadError = "log path is a directory";
    return true;
  }
  resp.Exists = true;
  if (!S_ISREG(st.st_mode)) {
    resp.ReadError = "log path is not a regular file";
    return true;
  }

  if (limit <= 0) limit = kDefaultLogLines;
  if (limit > kMaxLogLines) limit = kMaxLogLines;

  TailResult tail = tailTextFile(dirFd->get(), name, resp.LogPath, static_cast<int64_t>(st.st_size));
  if (!tail.error.empty()) {
    resp.ReadError = std::move(tail.error);
    return true;
  }
  // Every entry carries the file's modification time, to the second.
  core::Time mtime;
  mtime.sec = st.st_mtim.tv_sec;
  mtime.nsec = 0;
  std::string stamp = core::FormatRFC3339(mtime);

  auto pieces = SplitLogTail(tail.text, tail.partialFirst, static_cast<size_t>(limit));
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view line = core::TrimSpace(pieces[i]);
    if (line.empty()) continue;
    SiteLogEntry e;
    e.ID = fmt::format("{}-{}", resp.LogType, i);
    e.Timestamp = stamp;
    e.Level = inferLogLevel(resp.LogType, line);
    e.Message = std::string(line);
    e.Source = resp.LogType;
    resp.Entries.push_back(std::move(e));
  }
  return true;
}

void ReadVhostConfigFile(SiteNginxVhostConfig& cfg) {
  // Links are followed once, here; the file is then opened through its
  // resolved folder without following any link, so what was measured is
  // what is read.
  std::optional<std::string> real = resolvedRealPath(cfg.ConfigPath);
  if (!real) {
    cfg.ReadError = core::OsErrorText("stat", cfg.ConfigPath, errno);
    return;
  }
  if (*real == "/") {
    cfg.ReadError = "config path is a directory";
    return;
  }
  auto dirFd = OpenResolved(std::string(DirOf(*real)), O_RDONLY | O_DIRECTORY | O_NONBLOCK, "stat");
  if (!dirFd) {
    cfg.ReadError = statFailure(cfg.ConfigPath, dirFd.error()).text;
    return;
  }
  std::string name(BaseOf(*real));
  struct stat st {};
  if (::fstatat(dirFd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    cfg.ReadError = core::OsErrorText("stat", cfg.ConfigPath, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    cfg.ReadError = "config path is a directory";
    return;
  }
  if (st.st_size > kMaxVhostBytes) {
    cfg.ReadError = fmt::format("config file is too large ({} bytes)", static_cast<int64_t>(st.st_size));
    return;
  }
  auto opened = openRegularAt(dirFd->get(), name, cfg.ConfigPath, "config path");
  if (auto* e = std::get_if<std::string>(&opened)) {
    cfg.ReadError = std::move(*e);
    return;
  }
  core::UniqueFd fd(std::get<int>(opened));
  // Bounded even if the file grew since the stat.
  auto read = readUpTo(fd.get(), kMaxVhostBytes, cfg.ConfigPath);
  if (read.index() == 1) {
    cfg.ReadError = std::move(std::get<1>(read));
    return;
  }
  cfg.Content = std::move(std::get<0>(read));
}

std::string inferLogLevel(std::string_view logType, std::string_view line) {
  if (logType == "access") return "info";
  std::string l = core::LowerASCII(line);
  auto has = [&](std::string_view w) { return l.find(w) != std::string::npos; };
  if (has("error") || has("crit") || has("emerg")) return "error";
  if (has("warn")) return "warn";
  if (has("debug")) return "debug";
  return "info";
}

std::vector<std::string_view> SplitLogTail(std::string_view text, bool partialFirst, size_t limit) {
  size_t start = text.find_first_not_of('\n');
  text = start == std::string_view::npos ? std::string_view{} : text.substr(start);
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (true) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      pieces.push_back(text.substr(i));
      break;
    }
    pieces.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (partialFirst && !pieces.empty()) pieces.erase(pieces.begin());
  if (pieces.size() > limit) pieces.erase(pieces.begin(), pieces.end() - static_cast<ptrdiff_t>(limit));
  return pieces;
}

template <class W>
void WriteJson(W& w, const SiteLogEntry& e) {
  w.BeginObject();
  w.Field("id", e.ID);
  w.Field("timestamp", e.Timestamp);
  w.Field("level", e.Level);
  w.Field("message", e.Message);
  w.Field("source", e.Source);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteLogResponse& r) {
  w.BeginObject();
  w.Field("site_id", r.SiteID);
  w.Field("log_type", r.LogType);
  w.Field("log_path", r.LogPath);
  w.Field("exists", r.Exists);
  if (!r.ReadError.empty()) w.Field("read_error", r.ReadError);
  w.Field("entries", r.Entries);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteNginxVhostConfig& v) {
  w.BeginObject();
  w.Field("site_id", v.SiteID);
  w.Field("runtime_id", v.RuntimeID);
  w.Field("domain", v.Domain);
  w.Field("config_path", v.ConfigPath);
  w.Field("content", v.Content);
  w.Field("enabled", v.Enabled);
  w.Field("ssl_enabled", v.SSLEnabled);
  if (v.LastDeployedAt) w.Field("last_deployed_at", *v.LastDeployedAt);
  if (!v.ReadError.empty()) w.Field("read_error", v.ReadError);
  w.EndObject();
}

QM_JSON_RECORD(SiteLogEntry)
QM_JSON_RECORD(SiteLogResponse)
QM_JSON_RECORD(SiteNginxVhostConfig)

asio::awaitable<core::Result<SiteLogResponse>> SiteService::GetSiteLogs(std::string siteID, std::string logType,
                                                                        int64_t limit) {
  auto site = co_await GetSiteByID(std::move(siteID));
  if (!site) co_return std::unexpected(std::move(site.error()));
  co_return co_await readSiteLogs(std::move(*site), std::move(logType), limit);
}

asio::awaitable<core::Result<SiteLogResponse>> SiteService::GetSiteLogsByOwner(std::string siteID,
                                                                               std::string ownerID,
                                                                               std::string logType, int64_t limit) {
  auto site = co_await GetSiteByIDAndOwner(std::move(siteID), std::move(ownerID));
  if (!site) co_return std::unexpected(std::move(site.error()));
  co_return co_await readSiteLogs(std::move(*site), std::move(logType), limit);
}

asio::awaitable<core::Result<SiteLogResponse>> SiteService::readSiteLogs(models::SiteResponse site,
                                                                         std::string logType, int64_t limit) {
  std::string type = core::LowerASCII(core::TrimSpace(logType));
  if (type.empty()) type = "access";
  const LogFile* file = nullptr;
  for (const auto& f : kLogFiles)
    if (f.type == type) file = &f;
  if (file == nullptr) co_return core::Failf("unsupported log type: {}", type);

  SiteLogResponse resp;
  resp.SiteID = site.ID;
  resp.LogType = type;
  resp.LogPath = joinPath(site.LogDir, file->file);

  std::string logDir = site.LogDir;
  // Named before awaiting: g++ 12 destroys a lambda temporary inside a
  // co_await expression twice.
  auto work = [&resp, &logDir, limit] { return ReadSiteLogFile(resp, logDir, limit); };
  bool inside = co_await blocking::Run(work);
  if (!inside) co_return core::Fail("log path escapes site log directory");
  co_return resp;
}

asio::awaitable<core::Result<SiteNginxVhostConfig>> SiteService::GetSiteNginxVhostConfig(std::string siteID) {
  // A managed-site row matched by the site's id beats one matched only by
  // its domain; among equals the most recently updated wins.
  static const std::string sql = fmt::format(
      "SELECT {} FROM sites s JOIN nginx_managed_sites m ON m.site_id = s.id OR m.domain = s.domain "
      "WHERE s.id = $1::uuid AND s.deleted_at IS NULL "
      "ORDER BY CASE WHEN m.site_id = s.id THEN 0 ELSE 1 END, m.updated_at DESC LIMIT 1",
      DeployedVhostColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return core::FailWrap("fetch nginx vhost config path: ", rows.error());
  if (rows->empty()) co_return co_await getSiteNginxVhostConfigFromRuntime(std::move(siteID));

  auto read = readDeployedVhost((*rows)[0]);
  if (!read) co_return std::unexpected(std::move(read.error()));
  SiteNginxVhostConfig cfg = std::move(*read);
  auto work = [&cfg] { ReadVhostConfigFile(cfg); };
  co_await blocking::Run(work);
  co_return cfg;
}

asio::awaitable<core::Result<SiteNginxVhostConfig>> SiteService::getSiteNginxVhostConfigFromRuntime(
    std::string siteID) {
  static const std::string sql = fmt::format(
      "SELECT {} FROM sites s LEFT JOIN LATERAL "
      "(SELECT id, managed_sites_path FROM nginx_runtimes ORDER BY created_at ASC LIMIT 1) r ON true "
      "WHERE s.id = $1::uuid AND s.deleted_at IS NULL",
      RuntimeVhostColumns::kList);
  auto rows = co_await db_.Query(sql, siteID);
  if (!rows) co_return core::FailWrap("fetch nginx runtime vhost path: ", rows.error());
  if (rows->empty()) co_return core::Fail("site not found");

  auto read = readRuntimeVhost((*rows)[0]);
  if (!read) co_return std::unexpected(std::move(read.error()));
  SiteNginxVhostConfig& cfg = read->cfg;
  const std::string& sitesPath = read->sitesPath;
  if (sitesPath.empty()) co_return core::Fail("nginx vhost config not found");
  cfg.ConfigPath = joinPath(sitesPath, cfg.Domain + ".conf");
  // A domain written before host names were checked could lead out of the
  // managed folder ("../x"): such a file is not this site's virtual host.
  std::string root = CleanPath(sitesPath);
  if (cfg.ConfigPath == root || !within(root, cfg.ConfigPath)) co_return core::Fail("nginx vhost config not found");
  cfg.Enabled = true;
  auto work = [&cfg] { ReadVhostConfigFile(cfg); };
  co_await blocking::Run(work);
  co_return cfg;
}

}  // namespace services
