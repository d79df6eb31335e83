#pragma once
// The PostgreSQL of the integration tests. scripts/test.sh sets
// QM_TEST_DATABASE_URL; every integration program then works in a database
// of its own, cloned from the migrated template (see test_main.cpp), so
// programs may run side by side. Tests skip when no database is given.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/pool.h"
#include "support/run.h"

namespace testsupport {

inline std::string DatabaseURL() {
  const char* url = std::getenv("QM_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

// The URL with one more query parameter.
inline std::string WithParam(const std::string& url, const std::string& param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

// A pool on the test database; each test gets its own, so connections also
// move between the io_contexts of successive Await calls.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DatabaseURL().empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    pool = MakePool();
  }

  std::shared_ptr<db::Pool> MakePool(db::PoolOptions opts = {}, const std::string& extra = "") {
    auto p = db::Pool::Create(extra.empty() ? DatabaseURL() : WithParam(DatabaseURL(), extra), opts);
    EXPECT_TRUE(p.has_value()) << p.error().text;
    return p ? *p : nullptr;
  }

  // A table of this test's own, dropped again at the end of the test.
  std::string Table(const std::string& columns) {
    auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("qm_dbtest_") + info->test_suite_name() + "_" + info->name();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto drop = Await(pool->Exec("DROP TABLE IF EXISTS " + name));
    EXPECT_TRUE(drop.has_value()) << drop.error().text;
    auto create = Await(pool->Exec("CREATE TABLE " + name + " (" + columns + ")"));
    EXPECT_TRUE(create.has_value()) << create.error().text;
    tables_.push_back(name);
    return name;
  }

  void TearDown() override {
    for (const auto& t : tables_) (void)Await(pool->Exec("DROP TABLE IF EXISTS " + t));
  }

  std::shared_ptr<db::Pool> pool;

 private:
  std::vector<std::string> tables_;
};

}  // namespace testsupport
