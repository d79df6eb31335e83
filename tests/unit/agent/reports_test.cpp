// The report bodies from made-up /proc files and logs in a temporary folder.

#include "agent/reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, removed with all its content when the object goes out of scope,
// also when an ASSERT leaves the test early. The template is a local array because mkdtemp writes
// the final name into it.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/qm-agent-reports-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // Missing parent folders are made first, so "proc/100/stat" works in an empty folder. The stream
  // is a temporary that closes at the end of the statement, so the content can be read by the very
  // next call.
  void write(const std::string& rel, const std::string& content, bool append = false) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, append ? std::ios::app : std::ios::trunc) << content;
  }
};

// The first sample adds up to 100 + 100 + 700 + 100 = 1000 ticks, of which 700 idle and 100 iowait
// are taken off, leaving 200 busy. The second has 2000 in total and 400 busy, so the differences
// are 1000 and 200, or 20 percent. The cpu0 line must not be added to the total.
TEST(AgentReports, CpuUsageComesFromTheDifferenceOfTwoSamples) {
  auto a = agent::ParseProcStatCpu("cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = agent::ParseProcStatCpu("cpu  200 0 200 1300 300 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->busy, 200u);              // idle and iowait are not busy
  EXPECT_DOUBLE_EQ(agent::CpuPercent(*a, *b), 20.0);  // 200 busy of 1000
  EXPECT_DOUBLE_EQ(agent::CpuPercent(*b, *a), 0.0);   // counters went back: no figure
  EXPECT_FALSE(agent::ParseProcStatCpu("intr 1 2 3\n"));
}

// The previous CPU sample belongs to the caller and is passed to both calls. The first call finds
// it empty, reports 0 percent and fills it; the second measures against it. Losing it between
// reports would keep the usage at 0.
TEST(AgentReports, SystemReportReadsTheGivenProcFolder) {
  TempDir d;
  d.write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  // 93784 seconds are 86400 + 7200 + 180 + 4, hence 1d 2h 3m; the fraction and the last 4 seconds
  // are dropped from the readable text.
  d.write("uptime", "93784.12 100.0\n");
  d.write("loadavg", "0.50 0.25 0.10 1/100 4242\n");
  // The figures are in kB and the report is in bytes, so each is multiplied by 1024. Used memory
  // is (1000 - 600) * 1024 = 409600, which is 40 percent, and used swap is (50 - 20) * 1024 =
  // 30720.
  d.write("meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\nCached: 100 kB\n"
                     "SwapTotal: 50 kB\nSwapFree: 20 kB\n");
  // Two processors share one physical id and one core id, so they count as two threads of a single
  // core.
  d.write("cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2400.123\nphysical id\t: 0\ncore id\t\t: 0\n\n"
                     "processor\t: 1\nmodel name\t: Test CPU\nphysical id\t: 0\ncore id\t\t: 0\n");
  d.write("mounts", "/dev/sda1 / ext4 rw 0 0\nproc /proc proc rw 0 0\n/dev/sda1 /again ext4 rw 0 0\n");
  std::optional<agent::CpuSample> prev;
  auto o = agent::BuildSystemReport(d.path.string(), "node-1", prev);
  ASSERT_TRUE(prev);
  EXPECT_EQ(o.at("node_id").as_string(), "node-1");
  const auto& up = o.at("uptime").as_object();
  // as_uint64 and as_int64 throw when the JSON number is of another kind, so these checks fix the
  // type of a field as well as its value.
  EXPECT_EQ(up.at("uptime_seconds").as_uint64(), 93784u);
  EXPECT_EQ(up.at("uptime_human").as_string(), "1d 2h 3m");
  const auto& mem = o.at("memory").as_object();
  EXPECT_EQ(mem.at("total_bytes").as_uint64(), 1024000u);
  EXPECT_EQ(mem.at("used_bytes").as_uint64(), 409600u);  // total - available
  EXPECT_EQ(mem.at("swap_used_bytes").as_uint64(), 30720u);
  EXPECT_DOUBLE_EQ(mem.at("usage_percent").as_double(), 40.0);
  const auto& cpu = o.at("cpu").as_object();
  EXPECT_EQ(cpu.at("threads").as_int64(), 2);
  EXPECT_EQ(cpu.at("cores").as_int64(), 1);
  EXPECT_EQ(cpu.at("model").as_string(), "Test CPU");
  EXPECT_DOUBLE_EQ(cpu.at("usage_percent").as_double(), 0.0);  // no earlier sample
  // The root file system once (mounted twice), proc not at all.
  EXPECT_EQ(o.at("disk").at("mounts").as_array().size(), 1u);
  EXPECT_DOUBLE_EQ(o.at("load_average").at("load5").as_double(), 0.25);

  // Only stat is replaced; the other files stay as they were. The counters are those of the CPU
  // test above, so the same 20 percent is expected.
  d.write("stat", "cpu  200 0 200 1300 300 0 0 0 0 0\n");
  auto o2 = agent::BuildSystemReport(d.path.string(), "node-1", prev);
  EXPECT_DOUBLE_EQ(o2.at("cpu").at("usage_percent").as_double(), 20.0);
}

// A line has five fields: time, host, status, bytes and visitor address. The cases break one field
// at a time, and the address may be IPv4 or IPv6.
TEST(AgentReports, TrafficLinesOfTheAgentsOwnFormat) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"1710411751.123 example.com 200 5120 203.0.113.9", true},
      {"1710411751.123 example.com 502 0 2001:db8::1", true},
      {"1710411751.123 example.com 200 5120", false},             // a field missing
      {"1710411751.123 example.com abc 5120 203.0.113.9", false},  // status not a number
      {"1710411751.123 example.com 42 5120 203.0.113.9", false},   // not an HTTP status
      {"1710411751.123 example.com 200 -5 203.0.113.9", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::ParseTrafficLine(c.line).has_value(), c.ok) << c.line;

  agent::TrafficWindow w;
  for (const char* l : {"1 a.com 200 100 1.1.1.1", "2 a.com 503 50 1.1.1.1", "3 b.com 404 10 2.2.2.2",
                        "4 b.com 200 40 3.3.3.3"})
    w.Add(*agent::ParseTrafficLine(l));
  EXPECT_EQ(w.Requests, 4u);
  EXPECT_EQ(w.Bytes, 200u);
  EXPECT_EQ(w.Visitors.size(), 3u);
  EXPECT_DOUBLE_EQ(w.ErrorRate(), 25.0);  // 5xx only: a 404 is the visitor's, not the server's

  // The history is kept by the caller and grows by one point per report, which is why the second
  // report's sparkline has two. A new vector for each report would reduce it to a single point.
  std::vector<int64_t> history;
  auto first = agent::BuildTrafficReport("n", w, std::nullopt, history);
  // An empty window after one with four requests must read as a decrease, and must still list all
  // four metrics in the same order.
  auto second = agent::BuildTrafficReport("n", agent::TrafficWindow{}, w, history);
  const auto& m0 = first.at("metrics").as_array().at(0).as_object();
  EXPECT_EQ(m0.at("id").as_string(), "traffic");
  EXPECT_DOUBLE_EQ(m0.at("value").to_number<double>(), 4);
  EXPECT_FALSE(m0.contains("change"));  // nothing to compare with yet
  const auto& ids = second.at("metrics").as_array();
  std::vector<std::string> names;
  for (const auto& m : ids) names.emplace_back(m.at("id").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"traffic", "bandwidth", "unique_visitors", "error_rate"}));
  EXPECT_EQ(ids.at(0).at("change").at("type").as_string(), "decrease");
  EXPECT_EQ(ids.at(0).at("sparkline").as_array().size(), 2u);
}

// One LogTail is used throughout, since it remembers how far it has read and keeps an unfinished
// line. "part" is held back at the first read and comes out as "partial" once "ial" and a line end
// are appended.
TEST(AgentReports, LogTailReadsWholeNewLinesAndStartsOverAfterRotation) {
  TempDir d;
  const std::string log = (d.path / "traffic.log").string();
  agent::LogTail tail(log);
  EXPECT_TRUE(tail.ReadNew().empty());  // no file yet
  d.write("traffic.log", "line1\nline2\npart");
  EXPECT_EQ(tail.ReadNew(), (std::vector<std::string>{"line1", "line2"}));
  d.write("traffic.log", "ial\nline4\n", true);
  EXPECT_EQ(tail.ReadNew(), (std::vector<std::string>{"partial", "line4"}));
  EXPECT_TRUE(tail.ReadNew().empty());
  // Rotated: a new file in its place.
  fs::remove(log);
  // The new file has 6 bytes while 26 were read from the old one, so going on from the old
  // position would miss "fresh".
  d.write("traffic.log", "fresh\n");
  EXPECT_EQ(tail.ReadNew(), (std::vector<std::string>{"fresh"}));
}

TEST(AgentReports, StubStatusAndNginxProcesses) {
  EXPECT_EQ(agent::ParseStubStatusActive("Active connections: 7 \nserver accepts handled requests\n 1 1 1\n"), 7);
  EXPECT_FALSE(agent::ParseStubStatusActive("<html>404</html>"));
  auto st = agent::ParseStubStatus(
      "Active connections: 2 \nserver accepts handled requests\n 10 9 31 \nReading: 0 Writing: 1 Waiting: 1 \n");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Accepts, 10);
  EXPECT_EQ(st->Handled, 9);
  EXPECT_EQ(st->Requests, 31);
  EXPECT_EQ(st->Writing, 1);
  EXPECT_EQ(st->Waiting, 1);
  EXPECT_FALSE(agent::ParseStubStatus("Active connections: 2 \nserver accepts handled requests\n 10 x 31\n"));

  TempDir d;
  // The four gaps stand for the parent's id, user time, system time and resident pages. They are
  // filled from left to right, so the order of the values in the loop below must match.
  const std::string stat = " S {} 1 1 0 -1 4194560 100 0 0 0 {} {} 0 0 20 0 1 0 100 1000 {} 0\n";
  auto line = [&](const char* comm, int ppid, int ut, int st, int rss) {
    std::string s = stat;
    for (int v : {ppid, ut, st, rss}) s.replace(s.find("{}"), 2, std::to_string(v));
    return std::string(comm) + s;
  };
  d.write("proc/100/stat", "100 " + line("(nginx: master)", 1, 5, 5, 10));
  d.write("proc/101/stat", "101 " + line("(nginx: worker)", 100, 20, 10, 20));
  d.write("proc/102/stat", "102 " + line("(nginx: worker)", 100, 1, 1, 20));
  // The name contains a blank and brackets, so splitting the line at blanks would shift all later
  // fields. Its parent is 1, not the master, so its large figures must stay out of the sums.
  d.write("proc/200/stat", "200 " + line("(other (x))", 1, 99, 99, 99));
  d.write("run/nginx.pid", "100\n");
  auto p = agent::ReadNginxProcs((d.path / "proc").string(), (d.path / "run/nginx.pid").string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Master, 100);
  EXPECT_EQ(p->Workers, 2);
  // The times add up to (5 + 5) + (20 + 10) + (1 + 1) = 42, master included. The pages are 10 + 20
  // + 20 = 50 and are reported in bytes, using the page size of the machine the test runs on.
  EXPECT_EQ(p->CpuJiffies, 42u);
  EXPECT_EQ(p->RssBytes, 50u * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
  d.write("run/nginx.pid", "999\n");  // stale: no such process
  EXPECT_FALSE(agent::ReadNginxProcs((d.path / "proc").string(), (d.path / "run/nginx.pid").string()));
}

}  // namespace
