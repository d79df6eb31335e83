#include "http/io_load.h"

#include <vector>

#include <gtest/gtest.h>

// A connection goes to the thread on its packets' CPU unless that thread is
// already far busier than the plain rotation's pick; with no CPU known, or
// no thread on it, the rotation decides.
TEST(ChooseIoThread, PrefersTheThreadOnTheConnectionsCpuWhileTheLoadStaysEven) {
  struct Case {
    const char* name;
    std::vector<int> cpus;         // per thread
    std::vector<int> connections;  // per thread
    int incoming;
    size_t rotation;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"thread on the same CPU", {3, 5}, {10, 10}, 5, 0, 1},
      {"CPU not known", {3, 5}, {10, 10}, -1, 0, 0},
      {"no thread on that CPU", {3, 5}, {10, 10}, 7, 1, 1},
      {"thread not started yet", {-1, 5}, {0, 0}, 2, 0, 0},
      {"busier, still within twice plus eight", {3, 5}, {4, 16}, 5, 0, 1},
      {"far busier than the rotation's pick", {3, 5}, {4, 17}, 5, 0, 0},
      {"all on one client CPU, none elsewhere yet", {3, 5}, {0, 9}, 5, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<http::IoLoad> loads(c.cpus.size());
    for (size_t i = 0; i < loads.size(); ++i) {
      loads[i].cpu = c.cpus[i];
      loads[i].connections = c.connections[i];
    }
    EXPECT_EQ(http::ChooseIoThread(c.incoming, loads, c.rotation), c.want) << c.name;
  }
}
