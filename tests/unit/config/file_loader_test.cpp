/*
 * Writes small settings files into a temporary directory, loads each through config::FileLoader
 * and compares the whole Config with one built by hand, so a value that lands in the wrong field
 * fails as surely as a missing one. The fixture creates the directory before a test and removes it
 * after, and its Write() returns the path that the loader is given. Failed loads are checked by
 * their exact error text, which starts with the step that failed and names the path.
 */
#include "config/file_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>

using namespace std::chrono_literals;

namespace config {

// Readable failure messages: every field that a case may touch.
void PrintTo(const Config& c, std::ostream* os) {
  // GoogleTest finds PrintTo by argument-dependent lookup, which is why it sits in namespace
  // config; elsewhere it would not be picked up for a failed comparison. Durations are printed as
  // bare tick counts.
  const auto& r = c.Redis;
  *os << "{Type=" << c.Database.Type << " URL=" << c.Database.URL << " Host=" << r.Host << " Port=" << r.Port
      << " Password=" << r.Password << " DB=" << r.DB << " PoolSize=" << r.PoolSize
      << " MinIdleConns=" << r.MinIdleConns << " MaxRetries=" << r.MaxRetries
      << " Dial=" << r.DialTimeout.count() << " Read=" << r.ReadTimeout.count()
      << " Write=" << r.WriteTimeout.count() << " Pool=" << r.PoolTimeout.count()
      << " Idle=" << r.IdleTimeout.count() << " Metrics=" << r.MetricsChannel << " Queue=" << r.QueueKey
      << " Prefix=" << r.CacheKeyPrefix << " Batch=" << r.BatchSize << " Flush=" << r.FlushInterval.count()
      << "}";
}

}  // namespace config

namespace {

class FileLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string, and the real name can be
    // read from tmpl only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Set only once the directory exists: TearDown runs even when the assertion above fails, and
    // dir_ is then still empty.
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call replaces the same config.conf, so within a test only the latest content is on disk.
  std::string Write(const std::string& content) {
    const auto path = (dir_ / "config.conf").string();
    // Binary mode keeps carriage returns and line feeds as given. The unnamed stream is destroyed
    // at the end of this statement, which flushes the content before the path is handed to a
    // loader.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(FileLoaderTest, EveryKeyLandsInItsField) {
  const auto path = Write(
      "DATABASE_TYPE=postgres\n"
      "DATABASE_URL=postgres://qm@localhost/qm?sslmode=disable\n"
      "REDIS_HOST=127.0.0.1\n"
      "REDIS_PORT=6379\n"
      "REDIS_PASSWORD=secret\n"
      "REDIS_DB=1\n"
      "REDIS_POOL_SIZE=20\n"
      "REDIS_MIN_IDLE_CONNS=3\n"
      "REDIS_MAX_RETRIES=4\n"
      "REDIS_DIAL_TIMEOUT=5s\n"
      "REDIS_READ_TIMEOUT=300ms\n"
      "REDIS_WRITE_TIMEOUT=1m30s\n"
      "REDIS_POOL_TIMEOUT=1.5h\n"
      "REDIS_IDLE_TIMEOUT=250us\n"
      "REDIS_METRICS_CHANNEL=metrics\n"
      "REDIS_QUEUE_KEY=queue\n"
      "REDIS_CACHE_KEY_PREFIX=cache:\n"
      "REDIS_BATCH_SIZE=100\n"
      "REDIS_FLUSH_INTERVAL=10s");  // no line feed after the last line

  config::Config want;
  // The values follow the declaration order of the fields, so a field added or moved in these
  // structs shifts them here. The numbers, the durations and the texts all differ among
  // themselves, so two swapped fields show up. 1m30s is 90s and 1.5h is 90min.
  want.Database = {"postgres", "postgres://qm@localhost/qm?sslmode=disable"};
  want.Redis = {"127.0.0.1", "6379", "secret", 1,         20,      3,        4,   5s, 300ms,
                90s,         90min,  250us,    "metrics", "queue", "cache:", 100, 10s};
  auto got = config::FileLoader{path}.Load();
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(*got, want);
}

// Each case sets just the fields its file should change; the rest must equal an empty Config, so
// an ignored line that leaks a value fails. Integers and durations treat bad text differently:
// REDIS_DB=2 survives a later "two", while a read timeout of 3s is lost to a later bare 3.
TEST_F(FileLoaderTest, LineRules) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(config::Config&)> want;  // applied to an empty Config
  } cases[] = {
      {"only comments and blank lines", "# a comment\n\n   \n\t# indented comment\n", [](auto&) {}},
      {"empty file", "", [](auto&) {}},
      {"spaces around key, = and value", "  REDIS_HOST  =  10.0.0.5  \t\n",
       [](auto& c) { c.Redis.Host = "10.0.0.5"; }},
      {"value keeps everything after the first =", "REDIS_PASSWORD = pa=ss==\n",
       [](auto& c) { c.Redis.Password = "pa=ss=="; }},
      {"quotes are part of the value", "REDIS_HOST=\"localhost\"\nREDIS_PORT='6379'\n",
       [](auto& c) {
         c.Redis.Host = "\"localhost\"";
         c.Redis.Port = "'6379'";
       }},
      {"no trailing comments in text", "REDIS_HOST=cache # primary\n",
       [](auto& c) { c.Redis.Host = "cache # primary"; }},
      {"commented-out key", "  # REDIS_HOST=x\n", [](auto&) {}},
      {"integer followed by a comment is skipped", "REDIS_DB=3 # third\n", [](auto&) {}},
      {"bad integer keeps the earlier value", "REDIS_DB=2\nREDIS_DB=two\nREDIS_DB=\n",
       [](auto& c) { c.Redis.DB = 2; }},
      {"bad duration becomes zero", "REDIS_READ_TIMEOUT=3s\nREDIS_READ_TIMEOUT=3\n", [](auto&) {}},
      {"last stored value wins", "REDIS_HOST=a\nREDIS_POOL_SIZE=1\nREDIS_HOST=b\nREDIS_POOL_SIZE=+7\n",
       [](auto& c) {
         c.Redis.Host = "b";
         c.Redis.PoolSize = 7;
       }},
      {"empty text value overrides", "REDIS_HOST=a\nREDIS_HOST=\n", [](auto&) {}},
      {"lower-case key is unknown", "redis_host=x\nRedis_Host=y\n", [](auto&) {}},
      {"unknown key and line without =", "FOO=bar\nREDIS_HOST\nREDIS_PORT 6379\n", [](auto&) {}},
      {"empty key", "=x\n", [](auto&) {}},
      {"carriage returns before line feeds", "REDIS_HOST=h\r\nREDIS_DB=5\r\nREDIS_PORT=1\r",
       [](auto& c) {
         c.Redis.Host = "h";
         c.Redis.DB = 5;
         // This last line ends in a carriage return with no line feed after it, and the carriage
         // return is still dropped.
         c.Redis.Port = "1";
       }},
      {"Unicode spaces are trimmed", "\u00a0REDIS_HOST\u3000=\u2003h\u00a0\n",
       [](auto& c) { c.Redis.Host = "h"; }},
      {"integer range and signs",
       "REDIS_DB=-1\nREDIS_POOL_SIZE=9223372036854775807\nREDIS_MAX_RETRIES=9223372036854775808\n"
       "REDIS_MIN_IDLE_CONNS=0x10\nREDIS_BATCH_SIZE=1_000\n",
       [](auto& c) {
         // 9223372036854775808 is one above the int64_t maximum and is skipped like 0x10 and
         // 1_000, not held at the limit.
         c.Redis.DB = -1;
         c.Redis.PoolSize = 9223372036854775807;
       }},
      {"duration forms", "REDIS_DIAL_TIMEOUT=0\nREDIS_WRITE_TIMEOUT=-2s\nREDIS_IDLE_TIMEOUT=2\u00b5s\n",
       [](auto& c) {
         // Negative durations are taken as given. The bare 0 leaves its field as in an empty
         // Config, which is also how a bad duration ends.
         c.Redis.WriteTimeout = -2s;
         c.Redis.IdleTimeout = 2us;
       }},
  };
  for (const auto& c : cases) {
    config::Config want;
    c.want(want);
    auto got = config::FileLoader{Write(c.file)}.Load();
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(*got, want) << c.name;
  }
}

TEST_F(FileLoaderTest, LineLengthLimit) {
  // The longest line that fits, with its line feed, in 64 KiB loads.
  const std::string fits = "REDIS_HOST=" + std::string(65535 - 11, 'h');
  // The 11 bytes of "REDIS_HOST=" and 65524 letters make 65535, and the line feed brings the line
  // to 65536. The short lines around it show that the limit holds for a line, not for the file.
  auto ok = config::FileLoader{Write("# x\n" + fits + "\nREDIS_PORT=1\n")}.Load();
  ASSERT_TRUE(ok.has_value()) << ok.error().text;
  EXPECT_EQ(ok->Redis.Host.size(), 65535u - 11);
  EXPECT_EQ(ok->Redis.Port, "1");

  // One byte more fails the whole load, also in a comment or on the last line.
  for (const std::string& file :
       {"REDIS_PORT=1\n" + fits + "h\nREDIS_DB=1\n", "#" + std::string(70000, 'x'), fits + "h"}) {
    // The last file has no line feed: 65536 bytes of text alone are already too long. In the first
    // one, the good line before the long one does not save the load.
    const auto path = Write(file);
    auto got = config::FileLoader{path}.Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "read " + path + ": token too long");
  }
}

TEST_F(FileLoaderTest, OpenAndReadFailuresNameThePath) {
  const auto missing = (dir_ / "missing.conf").string();
  auto got = config::FileLoader{missing}.Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "open " + missing + ": no such file or directory");

  // A directory opens but cannot be read.
  got = config::FileLoader{dir_.string()}.Load();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "read " + dir_.string() + ": is a directory");

  if (::geteuid() != 0) {  // root reads anything
    const auto path = Write("REDIS_HOST=x\n");
    ::chmod(path.c_str(), 0);
    // Mode 0 takes the read right from the owner too. TearDown can still delete the file, since
    // that needs rights on the directory only.
    got = config::FileLoader{path}.Load();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, "open " + path + ": permission denied");
  }
}

}  // namespace
