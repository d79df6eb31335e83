#include "agent/reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "core/os.h"
#include "core/text.h"
#include "core/time.h"

namespace agent {

namespace {

std::string readSmall(const std::string& path, size_t max = 1 << 20) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return {};
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class T>
std::optional<T> num(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

double percent(uint64_t part, uint64_t whole) {
  return whole == 0 ? 0.0 : round2(100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// /proc/meminfo in bytes by key.
std::map<std::string, uint64_t, std::less<>> memInfo(const std::string& text) {
  std::map<std::string, uint64_t, std::less<>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = fields(std::string_view(line).substr(colon + 1));
    if (f.empty()) continue;
    if (auto v = num<uint64_t>(f[0])) out[line.substr(0, colon)] = *v * (f.size() > 1 ? 1024 : 1);
  }
  return out;
}

std::string humanUptime(uint64_t s) {
  const uint64_t d = s / 86400, h = s % 86400 / 3600, m = s % 3600 / 60;
  if (d > 0) return fmt::format("{}d {}h {}m", d, h, m);
  if (h > 0) return fmt::format("{}h {}m", h, m);
  return fmt::format("{}m", m);
}

bool realFileSystem(std::string_view type) {
  static const std::set<std::string, std::less<>> kinds = {"ext2", "ext3", "ext4", "xfs", "btrfs", "vfat",
                                                           "zfs", "f2fs", "jfs", "reiserfs", "ntfs", "exfat"};
  return kinds.contains(type);
}

// ppid, utime+stime and rss pages of /proc/<pid>/stat.
struct PidStat {
  pid_t ppid = 0;
  uint64_t jiffies = 0;
  uint64_t rssPages = 0;
};
std::optional<PidStat> pidStat(const std::string& procDir, pid_t pid) {
  const std::string text = readSmall(procDir + "/" + std::to_string(pid) + "/stat", 4096);
  // The command name may hold spaces and parentheses: fields start after
  // the last ')'.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  auto f = fields(std::string_view(text).substr(close + 1));
  // state(0) ppid(1) ... utime(11) stime(12) ... rss(21)
  if (f.size() < 22) return std::nullopt;
  PidStat s;
  auto pp = num<pid_t>(f[1]);
  auto ut = num<uint64_t>(f[11]);
  auto st = num<uint64_t>(f[12]);
  auto rss = num<uint64_t>(f[21]);
  if (!pp || !ut || !st || !rss) return std::nullopt;
  s.ppid = *pp;
  s.jiffies = *ut + *st;
  s.rssPages = *rss;
  return s;
}

}  // namespace

std::optional<CpuSample> ParseProcStatCpu(std::string_view text) {
  const size_t lf = text.find('\n');
  auto f = fields(text.substr(0, lf));
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  CpuSample s;
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    auto v = num<uint64_t>(f[i]);
    if (!v) return std::nullopt;
    s.total += *v;
    if (i != 4 && i != 5) s.busy += *v;  // idle and iowait are not busy
  }
  return s;
}

double CpuPercent(const CpuSample& a, const CpuSample& b) {
  if (b.total <= a.total || b.busy < a.busy) return 0.0;
  return percent(b.busy - a.busy, b.total - a.total);
}

boost::json::object BuildSystemReport(const std::string& procDir, const std::string& nodeID,
                                      std::optional<CpuSample>& previous) {
  boost::json::object o;
  o["node_id"] = nodeID;
  o["timestamp"] = core::FormatRFC3339UTC(core::Time::Now());

  const std::string up = readSmall(procDir + "/uptime", 4096);
  uint64_t uptime = 0;
  if (auto f = fields(up); !f.empty()) uptime = static_cast<uint64_t>(num<double>(f[0]).value_or(0));
  boost::json::object u;
  u["uptime_seconds"] = uptime;
  u["uptime_human"] = humanUptime(uptime);
  u["boot_time_unix"] = core::Time::Now().sec - static_cast<int64_t>(uptime);
  o["uptime"] = std::move(u);

  boost::json::object cpu;
  auto sample = ParseProcStatCpu(readSmall(procDir + "/stat", 1 << 16));
  cpu["usage_percent"] = sample && previous ? CpuPercent(*previous, *sample) : 0.0;
  if (sample) previous = sample;
  const std::string info = readSmall(procDir + "/cpuinfo");
  std::string model;
  double mhz = 0;
  int64_t threads = 0;
  std::set<std::string> cores;
  std::string physical;
  std::istringstream in(info);
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key(core::TrimSpace(std::string_view(line).substr(0, colon)));
    std::string_view val = core::TrimSpace(std::string_view(line).substr(colon + 1));
    if (key == "processor") ++threads;
    else if (key == "model name" && model.empty()) model = val;
    else if (key == "cpu MHz" && mhz == 0) mhz = num<double>(val).value_or(0);
    else if (key == "physical id") physical = val;
    else if (key == "core id") cores.insert(physical + "/" + std::string(val));
  }
  if (threads == 0) threads = static_cast<int64_t>(::sysconf(_SC_NPROCESSORS_ONLN));
  cpu["cores"] = cores.empty() ? threads : static_cast<int64_t>(cores.size());
  cpu["threads"] = threads;
  cpu["model"] = model;
  cpu["frequency_mhz"] = round2(mhz);
  cpu["temperature_c"] = 0.0;
  o["cpu"] = std::move(cpu);

  auto mem = memInfo(readSmall(procDir + "/meminfo"));
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = mem.find(k);
    return it == mem.end() ? 0 : it->second;
  };
  const uint64_t total = get("MemTotal"), avail = get("MemAvailable"), freeB = get("MemFree");
  const uint64_t used = total > avail ? total - avail : 0;
  boost::json::object m;
  m["total_bytes"] = total;
  m["used_bytes"] = used;
  m["free_bytes"] = freeB;
  m["cached_bytes"] = get("Cached");
  m["buffers_bytes"] = get("Buffers");
  m["usage_percent"] = percent(used, total);
  m["swap_total_bytes"] = get("SwapTotal");
  m["swap_used_bytes"] = get("SwapTotal") > get("SwapFree") ? get("SwapTotal") - get("SwapFree") : 0;
  o["memory"] = std::move(m);

  boost::json::array mounts;
  uint64_t dTotal = 0, dUsed = 0, dFree = 0;
  std::set<std::string> seen;  // a device mounted twice counts once
  std::istringstream mi(readSmall(procDir + "/mounts"));
  for (std::string line; std::getline(mi, line);) {
    auto f = fields(line);
    if (f.size() < 3 || !realFileSystem(f[2])) continue;
    if (!seen.insert(std::string(f[0])).second) continue;
    struct statvfs vs;
    const std::string dir(f[1]);
    if (::statvfs(dir.c_str(), &vs) != 0) continue;
    const uint64_t t = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
    const uint64_t fr = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
    const uint64_t us = t - static_cast<uint64_t>(vs.f_bfree) * vs.f_frsize;
    boost::json::object mo;
    mo["name"] = dir;
    mo["label"] = std::string(f[0]);
    mo["total_bytes"] = t;
    mo["used_bytes"] = us;
    mo["free_bytes"] = fr;
    mo["type"] = std::string(f[2]);
    mo["usage_percent"] = percent(us, us + fr);
    mounts.push_back(std::move(mo));
    dTotal += t;
    dUsed += us;
    dFree += fr;
  }
  boost::json::object d;
  d["total_bytes"] = dTotal;
  d["used_bytes"] = dUsed;
  d["free_bytes"] = dFree;
  d["usage_percent"] = percent(dUsed, dUsed + dFree);
  d["mounts"] = std::move(mounts);
  o["disk"] = std::move(d);

  const std::string load = readSmall(procDir + "/loadavg", 4096);
  auto la = fields(load);
  boost::json::object l;
  l["load1"] = la.size() > 0 ? num<double>(la[0]).value_or(0) : 0.0;
  l["load5"] = la.size() > 1 ? num<double>(la[1]).value_or(0) : 0.0;
  l["load15"] = la.size() > 2 ? num<double>(la[2]).value_or(0) : 0.0;
  o["load_average"] = std::move(l);
  return o;
}

std::optional<StubStatus> ParseStubStatus(std::string_view page) {
  StubStatus st;
  auto active = ParseStubStatusActive(page);
  if (!active) return std::nullopt;
  st.Active = *active;
  const size_t head = page.find("server accepts handled requests");
  if (head == std::string_view::npos) return std::nullopt;
  const size_t lineStart = page.find('\n', head);
  if (lineStart == std::string_view::npos) return std::nullopt;
  const size_t lineEnd = page.find('\n', lineStart + 1);
  auto counts = fields(page.substr(lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                      : lineEnd - lineStart - 1));
  if (counts.size() != 3) return std::nullopt;
  auto a = num<int64_t>(counts[0]), h = num<int64_t>(counts[1]), r = num<int64_t>(counts[2]);
  if (!a || !h || !r) return std::nullopt;
  st.Accepts = *a;
  st.Handled = *h;
  st.Requests = *r;
  auto rest = fields(page.substr(lineEnd == std::string_view::npos ? page.size() : lineEnd));
  for (size_t i = 0; i + 1 < rest.size(); ++i) {
    auto v = num<int64_t>(rest[i + 1]);
    if (!v) continue;
    if (rest[i] == "Reading:") st.Reading = *v;
    else if (rest[i] == "Writing:") st.Writing = *v;
    else if (rest[i] == "Waiting:") st.Waiting = *v;
  }
  return st;
}

std::optional<int64_t> ParseStubStatusActive(std::string_view page) {
  constexpr std::string_view kKey = "Active connections:";
  const size_t at = page.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  auto f = fields(page.substr(at + kKey.size(), page.find('\n', at) - at - kKey.size()));
  if (f.empty()) return std::nullopt;
  return num<int64_t>(f[0]);
}

std::optional<TrafficLine> ParseTrafficLine(std::string_view line) {
  auto f = fields(line);
  if (f.size() != 5) return std::nullopt;
  TrafficLine t;
  auto ms = num<double>(f[0]);
  auto st = num<int>(f[2]);
  auto by = num<uint64_t>(f[3]);
  if (!ms || !st || !by || *st < 100 || *st > 999) return std::nullopt;
  t.Msec = *ms;
  t.Server = f[1];
  t.Status = *st;
  t.Bytes = *by;
  t.Remote = f[4];
  return t;
}

void TrafficWindow::Add(const TrafficLine& l) {
  ++Requests;
  Bytes += l.Bytes;
  if (l.Status >= 500) ++Errors;
  // Bounded: a flood of addresses must not grow the agent without end.
  if (Visitors.size() < 100000) Visitors.insert(l.Remote);
}

double TrafficWindow::ErrorRate() const { return percent(Errors, Requests); }

std::vector<std::string> LogTail::ReadNew(size_t maxBytes) {
  std::vector<std::string> lines;
  core::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return lines;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  if (st.st_ino != inode_ || st.st_size < offset_) {
    inode_ = st.st_ino;
    offset_ = 0;
    partial_.clear();
  }
  std::string chunk;
  char buf[64 * 1024];
  while (chunk.size() < maxBytes) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, offset_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    offset_ += n;
    chunk.append(buf, static_cast<size_t>(n));
  }
  std::string_view rest = chunk;
  while (!rest.empty()) {
    size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + rest.size() < 64 * 1024) partial_.append(rest);
      break;
    }
    lines.push_back(partial_ + std::string(rest.substr(0, lf)));
    partial_.clear();
    rest.remove_prefix(lf + 1);
  }
  return lines;
}

boost::json::object BuildTrafficReport(const std::string& nodeID, const TrafficWindow& now,
                                       const std::optional<TrafficWindow>& before,
                                       std::vector<int64_t>& history) {
  history.push_back(static_cast<int64_t>(now.Requests));
  if (history.size() > 12) history.erase(history.begin());
  auto metric = [&](std::string id, std::string title, double value, std::string unit, double prev) {
    boost::json::object m;
    m["id"] = id;
    m["title"] = title;
    m["value"] = value;
    m["unit"] = unit;
    m["displayValue"] = unit == "%" ? fmt::format("{:.2f}%", value) : fmt::format("{}", static_cast<uint64_t>(value));
    if (before) {
      boost::json::object ch;
      ch["value"] = prev == 0 ? 0.0 : round2(100.0 * (value - prev) / prev);
      ch["type"] = value > prev ? "increase" : value < prev ? "decrease" : "neutral";
      m["change"] = std::move(ch);
    }
    m["previousValue"] = prev;
    boost::json::array spark;
    if (id == "traffic")
      for (int64_t h : history) spark.push_back(h);
    m["sparkline"] = std::move(spark);
    m["status"] = id == "error_rate" && value >= 5.0 ? "warning" : "ok";
    return m;
  };
  boost::json::array metrics;
  metrics.push_back(metric("traffic", "Requests", static_cast<double>(now.Requests), "req",
                           before ? static_cast<double>(before->Requests) : 0));
  metrics.push_back(metric("bandwidth", "Bandwidth", static_cast<double>(now.Bytes), "B",
                           before ? static_cast<double>(before->Bytes) : 0));
  metrics.push_back(metric("unique_visitors", "Unique visitors", static_cast<double>(now.Visitors.size()),
                           "visitors", before ? static_cast<double>(before->Visitors.size()) : 0));
  metrics.push_back(metric("error_rate", "Error rate", now.ErrorRate(), "%", before ? before->ErrorRate() : 0));
  boost::json::object o;
  o["node_id"] = nodeID;
  o["metrics"] = std::move(metrics);
  o["received"] = core::FormatRFC3339UTC(core::Time::Now());
  return o;
}

std::optional<NginxProcs> ReadNginxProcs(const std::string& procDir, const std::string& pidFile) {
  const std::string pidText = readSmall(pidFile, 64);
  auto f = fields(core::TrimSpace(pidText));
  if (f.empty()) return std::nullopt;
  auto master = num<pid_t>(f[0]);
  if (!master || *master <= 0) return std::nullopt;
  auto ms = pidStat(procDir, *master);
  if (!ms) return std::nullopt;  // a stale pid file: nginx is not running
  NginxProcs p;
  p.Master = *master;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  p.CpuJiffies = ms->jiffies;
  p.RssBytes = ms->rssPages * page;
  DIR* d = ::opendir(procDir.c_str());
  if (d == nullptr) return p;
  while (dirent* e = ::readdir(d)) {
    auto pid = num<pid_t>(e->d_name);
    if (!pid || *pid == *master) continue;
    auto s = pidStat(procDir, *pid);
    if (!s || s->ppid != *master) continue;
    ++p.Workers;
    p.CpuJiffies += s->jiffies;
    p.RssBytes += s->rssPages * page;
  }
  ::closedir(d);
  return p;
}

}  // namespace agent
