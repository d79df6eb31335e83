#pragma once
// Shared set-up of the PostgreSQL integration tests: the database comes from
// QM_TEST_DATABASE_URL (tests skip without it); every call runs to its end
// on a fresh io_context, so connections also move between executors.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "db/pool.h"

namespace testdb {

inline std::string URL() {
  const char* url = std::getenv("QM_TEST_DATABASE_URL");
  return url != nullptr ? url : "";
}

// The URL with one more query parameter.
inline std::string WithParam(const std::string& url, const std::string& param) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + param;
}

template <class T>
T Await(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return done.get();
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (URL().empty()) GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    pool = MakePool();
  }

  std::shared_ptr<db::Pool> MakePool(db::PoolOptions opts = {}, const std::string& extra = "") {
    auto p = db::Pool::Create(extra.empty() ? URL() : WithParam(URL(), extra), opts);
    EXPECT_TRUE(p.has_value()) << p.error().text;
    return p ? *p : nullptr;
  }

  // A table of this test's own, so that test processes may run side by side.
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

}  // namespace testdb
