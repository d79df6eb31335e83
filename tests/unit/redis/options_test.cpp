/*
 * Checks how connection options become the settings in use, and how long a retry waits. Unset,
 * empty or negative options are replaced by defaults, some of which are worked out from other
 * settings or from the machine.
 */
#include "redis/options.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/os.h"

namespace redis::detail {
namespace {

using namespace std::chrono_literals;

TEST(ResolveOptions, ZeroAndNegativeTakeDefaults) {
  Options o;
  o.host = "";
  o.port = "";
  o.dial_timeout = -1s;
  Settings s = Resolve(o);
  const int64_t threads = core::UsableCPUs();  // the CPUs this process may run on
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_EQ(s.port, "6379");
  // Ten connections for each usable CPU, so the expected number depends on where the test runs.
  EXPECT_EQ(s.pool_size, 10 * threads);
  EXPECT_EQ(s.min_idle_conns, 0);
  EXPECT_EQ(s.max_retries, 3);
  EXPECT_EQ(s.dial_timeout, 5s);
  EXPECT_EQ(s.read_timeout, 3s);
  EXPECT_EQ(s.write_timeout, 3s);
  EXPECT_EQ(s.pool_timeout, 4s);
  EXPECT_EQ(s.idle_timeout, 5min);
}

TEST(ResolveOptions, KeepsSetValues) {
  Options o;
  o.host = "redis.internal";
  o.port = "7000";
  o.password = "pw";
  o.db = 4;
  o.pool_size = 3;
  o.min_idle_conns = 9;  // more than the pool can hold
  // Unset means the default of 3 retries, so a negative number is the way to ask for none.
  o.max_retries = -1;
  o.read_timeout = 500ms;
  o.idle_timeout = 1min;
  Settings s = Resolve(o);
  EXPECT_EQ(s.host, "redis.internal");
  EXPECT_EQ(s.port, "7000");
  EXPECT_EQ(s.password, "pw");
  EXPECT_EQ(s.db, 4);
  EXPECT_EQ(s.pool_size, 3);
  // Cut down from 9 to the pool size of 3.
  EXPECT_EQ(s.min_idle_conns, 3);
  EXPECT_EQ(s.max_retries, 0);
  EXPECT_EQ(s.read_timeout, 500ms);
  // One second more than the read time-out: 500 ms + 1 s here, 3 s + 1 s with the defaults.
  EXPECT_EQ(s.pool_timeout, 1500ms);  // follows the read time-out
  EXPECT_EQ(s.idle_timeout, 1min);
}

TEST(RetryBackoff, DoublesUpToItsCap) {
  std::vector<core::Duration> got;
  // Attempts count from 1. The seventh reaches 8 ms x 64 = 512 ms; the eighth would be 1024 ms and
  // is held at the cap.
  for (int64_t a = 1; a <= 9; ++a) got.push_back(RetryBackoff(a));
  std::vector<core::Duration> want{8ms, 16ms, 32ms, 64ms, 128ms, 256ms, 512ms, 512ms, 512ms};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace redis::detail
