/*
 * Builds the agent's settings from one "KEY=value" file and returns them only when every check has
 * passed. LoadAgentConfig opens and examines the file, has the shared loader parse its own keys
 * from the same path, then reads the text itself and hands it line by line to applyLine, which
 * sets a field of the AgentConfig or passes the line over. Required keys and loopback URLs are
 * checked last, when the final value of each field is known. The first error ends the load.
 */
#include "agent/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <boost/url/parse.hpp>

#include "config/file_loader.h"
#include "core/os.h"
#include "core/text.h"

namespace agent {

namespace {

// Assigns only after the value has parsed and is above zero, so a refused value leaves the field
// as it was.
core::Status setDuration(core::Duration& field, std::string_view key, std::string_view v) {
  auto d = core::ParseDuration(v);
  if (!d || *d <= core::Duration::zero()) return core::Failf("{}: \"{}\" is not a positive duration", key, v);
  field = *d;
  return {};
}

// Only plain HTTP to this machine: the key travels in a header, and the
// server and the agent share the node.
core::Status checkLoopbackURL(std::string_view key, const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u || u->scheme() != "http") return core::Failf("{}: \"{}\" is not an http:// URL", key, url);
  const std::string host = u->host();
  if (!(host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.")))
    return core::Failf("{}: \"{}\" is not a loopback address", key, url);
  return {};
}

// Unknown keys and lines without "=" count as success, because the same file also holds the keys
// of the shared loader. A repeated key overwrites the earlier value.
core::Status applyLine(AgentConfig& c, std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  const std::string_view line = core::TrimSpace(raw);
  if (line.empty() || line[0] == '#') return {};
  // Only the first "=" separates, so "AGENT_TOKEN = ab=cd" gives the value "ab=cd".
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  const std::string_view key = core::TrimSpace(line.substr(0, eq));
  const std::string_view v = core::TrimSpace(line.substr(eq + 1));
  if (key == "SERVER_URL") c.ServerURL = std::string(v);
  else if (key == "NODE_ID") c.NodeID = std::string(v);
  else if (key == "AGENT_TOKEN") c.AgentToken = std::string(v);
  else if (key == "STUB_STATUS_URL") c.StubStatusURL = std::string(v);
  else if (key == "JOB_TYPES") {
    // From here the list is present, which differs from an absent key: "none" leaves it present
    // but empty. "a, b,," gives two types, while an empty value or "," gives none and is an error.
    c.JobTypes.emplace();
    if (v == "none") return {};
    std::string_view list = v;
    while (!list.empty()) {
      const size_t comma = list.find(',');
      const std::string_view t = core::TrimSpace(list.substr(0, comma));
      if (!t.empty()) c.JobTypes->emplace_back(t);
      list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    }
    if (c.JobTypes->empty()) return core::Fail("JOB_TYPES: name the types, or \"none\"");
  }
  else if (key == "JOB_POLL_INTERVAL") return setDuration(c.PollInterval, key, v);
  else if (key == "SYSTEM_REPORT_INTERVAL") return setDuration(c.SystemReportInterval, key, v);
  else if (key == "NGINX_REPORT_INTERVAL") return setDuration(c.NginxReportInterval, key, v);
  else if (key == "TRAFFIC_REPORT_INTERVAL") return setDuration(c.TrafficReportInterval, key, v);
  else if (key == "RENEWAL_CHECK_INTERVAL") return setDuration(c.RenewalCheckInterval, key, v);
  else if (key == "ACME_SERVER_URL") {
    // The ends are already trimmed, so this finds whitespace inside the value.
    if (!v.starts_with("https://") || v.find_first_of(" \t\r\n") != std::string_view::npos)
      return core::Failf("{}: \"{}\" is not an https URL", key, v);
    c.AcmeServerURL = std::string(v);
  } else if (key == "ACME_CA_BUNDLE") {
    // An empty value is allowed and keeps the system's roots.
    if (!v.empty() && !v.starts_with("/")) return core::Failf("{}: \"{}\" is not an absolute path", key, v);
    c.AcmeCABundle = std::string(v);
  }
  return {};
}

}  // namespace

core::Result<AgentConfig> LoadAgentConfig(const std::string& path, bool requireOwnerOnly) {
  // O_NOFOLLOW makes the open fail when the last element of the path is a link.
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return core::Failf("open {}: {}", path, core::ErrnoText(errno));
  struct stat st;
  // The checks use the open descriptor, so they describe the very file that the read loop below
  // consumes.
  if (::fstat(fd.get(), &st) != 0) return core::Failf("stat {}: {}", path, core::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("{}: not a regular file", path);
  // The mask 077 covers the group's and others' bits: 0640 leaves 040 and is refused, while 0600
  // and 0400 pass.
  if (requireOwnerOnly) {
    // The file holds the agent key and the database's and Redis's logins.
    if ((st.st_mode & 077) != 0)
      return core::Failf("{}: mode {:04o} lets others read it; it must be 0600", path, st.st_mode & 07777);
    if (st.st_uid != ::geteuid()) return core::Failf("{}: must belong to the user the agent runs as", path);
  }

  auto shared = config::FileLoader{path}.Load();
  if (!shared) return std::unexpected(shared.error());
  AgentConfig c;
  c.Shared = std::move(*shared);

  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal is repeated, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Failf("read {}: {}", path, core::ErrnoText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Bounds the memory used: the load stops as soon as more than 1 MiB has been gathered.
    if (text.size() > (1 << 20)) return core::Failf("read {}: file too large", path);
  }
  // A last line without a newline is still applied, and a final newline adds no extra line.
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t lf = rest.find('\n');
    if (auto st2 = applyLine(c, rest.substr(0, lf)); !st2) return core::FailWrap(path + ": ", st2.error());
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  }

  if (c.NodeID.empty()) return core::Failf("{}: NODE_ID is required", path);
  if (c.AgentToken.empty()) return core::Failf("{}: AGENT_TOKEN is required", path);
  if (c.Shared.Database.URL.empty()) return core::Failf("{}: DATABASE_URL is required", path);
  // An absent key passes, since the field's default is itself a loopback URL.
  if (auto s = checkLoopbackURL("SERVER_URL", c.ServerURL); !s) return core::FailWrap(path + ": ", s.error());
  if (auto s = checkLoopbackURL("STUB_STATUS_URL", c.StubStatusURL); !s)
    return core::FailWrap(path + ": ", s.error());
  return c;
}

}  // namespace agent
