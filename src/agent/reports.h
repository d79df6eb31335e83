#pragma once
// The bodies of the agent's reports (docs/agent-protocol.md section 6),
// built from /proc, statvfs, nginx's stub_status and the agent's traffic
// log. The pieces are pure functions of their inputs so that tests feed
// them made-up files; Reporter (reporter.h) sends them on their intervals.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// "cpu" line of /proc/stat: busy and total jiffies.
struct CpuSample {
  uint64_t busy = 0, total = 0;
};
std::optional<CpuSample> ParseProcStatCpu(std::string_view procStat);
// Usage in percent between two samples (0 when no time passed).
double CpuPercent(const CpuSample& before, const CpuSample& after);

// The system report: cpu usage from the previous sample (updated), memory,
// disks (real file systems of /proc/mounts), load and uptime, from procDir.
boost::json::object BuildSystemReport(const std::string& procDir, const std::string& nodeID,
                                      std::optional<CpuSample>& previous);

// nginx's stub_status page:
//   Active connections: 2
//   server accepts handled requests
//    10 10 31
//   Reading: 0 Writing: 1 Waiting: 1
struct StubStatus {
  int64_t Active = 0, Accepts = 0, Handled = 0, Requests = 0, Reading = 0, Writing = 0, Waiting = 0;
};
std::optional<StubStatus> ParseStubStatus(std::string_view page);
std::optional<int64_t> ParseStubStatusActive(std::string_view page);

// One line of the agent's nginx log format:
//   $msec $server_name $status $bytes_sent $remote_addr
struct TrafficLine {
  double Msec = 0;
  std::string Server;
  int Status = 0;
  uint64_t Bytes = 0;
  std::string Remote;
};
std::optional<TrafficLine> ParseTrafficLine(std::string_view line);

// The figures of one interval.
struct TrafficWindow {
  uint64_t Requests = 0, Bytes = 0, Errors = 0;  // errors: status 500 and above
  std::set<std::string> Visitors;
  void Add(const TrafficLine& l);
  double ErrorRate() const;  // percent of requests
};

// Reads a log incrementally: what was appended since the last call, whole
// lines only; a file that shrank or was replaced (rotation) is read from
// its start.
class LogTail {
 public:
  explicit LogTail(std::string path) : path_(std::move(path)) {}
  // Lines complete since the last call (at most maxBytes read per call).
  std::vector<std::string> ReadNew(size_t maxBytes = 16 << 20);

 private:
  std::string path_;
  ino_t inode_ = 0;
  off_t offset_ = 0;
  std::string partial_;
};

// The traffic report: the window's figures as metric objects, with the
// previous window's for "previousValue" and "change".
boost::json::object BuildTrafficReport(const std::string& nodeID, const TrafficWindow& now,
                                       const std::optional<TrafficWindow>& before,
                                       std::vector<int64_t>& requestHistory);

// nginx's processes: the master from the pid file, the workers as its
// children, and their summed CPU time (jiffies) and resident memory.
struct NginxProcs {
  pid_t Master = 0;
  int Workers = 0;
  uint64_t CpuJiffies = 0;
  uint64_t RssBytes = 0;
};
std::optional<NginxProcs> ReadNginxProcs(const std::string& procDir, const std::string& pidFile);

}  // namespace agent
