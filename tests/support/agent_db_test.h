#pragma once
// The base of the agent's integration tests: the test database, a root
// prefix of the test's own under /tmp whose /etc/passwd holds root and the
// panel account alice, and what a handler runs with (a fake runner, the
// default tools, locks and configuration). Each test's SetUp calls
// AgentDbTest::SetUp() first and returns when it skipped or failed.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/job.h"
#include "support/agent_fake_runner.h"
#include "support/database.h"

namespace testsupport {

inline constexpr const char* kAlicePasswd =
    "alice:x:20001:20001:quelmarin hosting account:/home/alice:/usr/sbin/nologin\n";

// A file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Writes the file, making the folders on the way.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class AgentDbTest : public DbTest {
 protected:
  // `prefix` names the root prefix; `needsRoot` says why the test runs only
  // as root; `tables` are emptied in the order given (referencing tables
  // first), so that each test starts from rows of its own.
  AgentDbTest(std::string prefix, std::string needsRoot, std::initializer_list<const char*> tables)
      : prefix_(std::move(prefix)), needsRoot_(std::move(needsRoot)), tables_(tables) {}

  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    if (::geteuid() != 0) GTEST_SKIP() << needsRoot_;
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    host.Root = tmpl;
    WriteFile(host.EtcPasswd(), std::string("root:x:0:0:root:/root:/bin/bash\n") + kAlicePasswd);
    for (const char* sql : tables_) ASSERT_TRUE(Await(pool->Exec(sql))) << sql;
  }

  void TearDown() override {
    if (!host.Root.empty()) std::filesystem::remove_all(host.Root);
    DbTest::TearDown();
  }

  // For a test's TearDown: rows that would outlive the test and get in the
  // way of the other agent tests of the program.
  void EmptyTables(std::initializer_list<const char*> tables) {
    if (!pool) return;
    for (const char* sql : tables) EXPECT_TRUE(Await(pool->Exec(sql))) << sql;
  }

  // The panel account alice: its user_account row and its runtime row; its id.
  std::string AliceRow() {
    auto u = Await(pool->QueryRow(
        "INSERT INTO user_account (username, password_hash) VALUES ('alice', 'x') RETURNING id::text"));
    EXPECT_TRUE(u) << u.error().text;
    if (!u) return {};
    auto r = Await(pool->Exec("INSERT INTO account_runtime (account_id, system_username, home_dir) "
                              "VALUES ($1::uuid, 'alice', '/home/alice')",
                              u->String(0)));
    EXPECT_TRUE(r) << r.error().text;
    return u->String(0);
  }

  // Hands one job of the handler's type with this payload to the handler.
  core::Status run(std::unique_ptr<agent::JobHandler> h, boost::json::object payload, std::string jobID = "job-1") {
    events::Event e;
    e.Type = h->Type();
    e.ID = std::move(jobID);
    e.Payload = std::move(payload);
    agent::JobContext ctx{e, *pool, runner, host, tools, locks, config};
    return Await(h->Handle(ctx));
  }

  agent::Paths host;
  agent::Tools tools;
  agent::Locks locks;
  agent::AgentConfig config;
  FakeRunner runner;

 private:
  std::string prefix_, needsRoot_;
  std::vector<const char*> tables_;
};

}  // namespace testsupport
