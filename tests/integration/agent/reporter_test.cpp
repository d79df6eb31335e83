// The reports as the agent posts them, to a small HTTP server of the test
// (which also plays nginx's stub_status page), from a made-up /proc and
// nginx pid file under a temporary root; the nginx metrics row goes to the
// program's test database.

#include "agent/reporter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "db/pool.h"
#include "support/redis.h"
#include "support/run.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using testsupport::Must;

struct Posted {
  std::string target, nodeID, token, contentType, body;
};

// Answers stub_status on GET and {"status":"ok"} on POST, keeping what was posted.
class TestServer {
 public:
  TestServer() {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    io_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::vector<Posted> posts() {
    std::lock_guard g(mu_);
    return posts_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(asio::ip::tcp::socket s) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [ec, n] = co_await http::async_read(s, buf, req, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    http::response<http::string_body> res(http::status::ok, 11);
    if (req.method() == http::verb::get) {
      res.body() = "Active connections: 3 \nserver accepts handled requests\n 10 10 40 \nReading: 0 Writing: 1 Waiting: 2 \n";
    } else {
      std::lock_guard g(mu_);
      posts_.push_back({std::string(req.target()), std::string(req["X-Node-ID"]), std::string(req["X-Agent-Token"]),
                        std::string(req[http::field::content_type]), req.body()});
      res.body() = R"({"status":"ok"})";
    }
    res.prepare_payload();
    co_await http::async_write(s, res, asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Posted> posts_;
};

struct TempRoot {
  fs::path path;
  TempRoot() {
    char tmpl[] = "/tmp/qm-agent-reporter-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempRoot() { fs::remove_all(path); }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::app) << content;
  }
};

std::string pidStat(int pid, const char* comm, int ppid) {
  return std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid) +
         " 1 1 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 100 1000 25 0\n";
}

TEST(AgentReporter, PostsEveryReportWithTheNodesCredentials) {
  const char* url = std::getenv("QM_TEST_DATABASE_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
  auto pool = Must(db::Pool::Create(url));
  TestServer server;
  TempRoot root;
  // nginx as /proc would show it: a master and two workers.
  root.write("proc/stat", "cpu  100 0 100 700 100 0 0 0 0 0\n");
  root.write("proc/uptime", "1000.5 10.0\n");
  root.write("proc/meminfo", "MemTotal: 1000 kB\nMemAvailable: 600 kB\n");
  root.write("proc/4100/stat", pidStat(4100, "nginx", 1));
  root.write("proc/4101/stat", pidStat(4101, "nginx", 4100));
  root.write("proc/4102/stat", pidStat(4102, "nginx", 4100));
  root.write("run/nginx.pid", "4100\n");

  agent::AgentConfig cfg;
  cfg.ServerURL = server.URL();
  cfg.StubStatusURL = server.URL() + "/nginx_status";
  cfg.AgentToken = "qmnode_test_token";
  agent::Paths host;
  host.Root = root.path.string();
  host.ProcDir = (root.path / "proc").string();

  testsupport::Run([&]() -> asio::awaitable<void> {
    // A node and its runtime, so that the minute's metrics row has a home.
    auto node = co_await pool->QueryRow(
        "INSERT INTO server_nodes (hostname, display_name, node_type, status, ip_address, port) "
        "VALUES ('reporter-node', 'n', 'single', 'active', '127.0.0.1', 8443) RETURNING id::text");
    CO_ASSERT(node.has_value());
    cfg.NodeID = node->String(0);
    auto rt = co_await pool->QueryRow("INSERT INTO nginx_runtimes (node_id) VALUES ($1::uuid) RETURNING id::text",
                                      cfg.NodeID);
    CO_ASSERT(rt.has_value());
    const std::string runtimeID = rt->String(0);

    agent::Reporter reporter(cfg, host, pool.get());
    root.write("var/log/quelmarin/traffic.log",
               "1710411751.1 a.example 200 100 198.51.100.1\n1710411751.2 a.example 500 50 198.51.100.2\n");
    CO_ASSERT((co_await reporter.SendSystem()).has_value());
    CO_ASSERT((co_await reporter.SendNginx()).has_value());
    CO_ASSERT((co_await reporter.SendTraffic()).has_value());

    auto rows = co_await pool->QueryRow(
        "SELECT count(*), max(active_connections), max(total_requests), max(waiting_connections) "
        "FROM nginx_runtime_metrics WHERE runtime_id = $1::uuid",
        runtimeID);
    CO_ASSERT(rows.has_value());
    CO_ASSERT(rows->Int(0) == 1);
    CO_ASSERT(rows->Int(1) == 3);
    CO_ASSERT(rows->Int(2) == 40);
    CO_ASSERT(rows->Int(3) == 2);
    // Within the minute: no second row.
    CO_ASSERT((co_await reporter.SendNginx()).has_value());
    auto again = co_await pool->QueryRow("SELECT count(*) FROM nginx_runtime_metrics WHERE runtime_id = $1::uuid",
                                         runtimeID);
    CO_ASSERT(again && again->Int(0) == 1);
    (void)co_await pool->Exec("DELETE FROM nginx_runtimes WHERE id = $1::uuid", runtimeID);
    (void)co_await pool->Exec("DELETE FROM server_nodes WHERE id = $1::uuid", cfg.NodeID);
  }());

  auto posts = server.posts();
  ASSERT_EQ(posts.size(), 4u);
  for (const auto& p : posts) {
    EXPECT_EQ(p.nodeID, cfg.NodeID);
    EXPECT_EQ(p.token, "qmnode_test_token");
    EXPECT_EQ(p.contentType, "application/json");
  }
  EXPECT_EQ(posts[0].target, "/api/agent/metrics/system");
  EXPECT_EQ(posts[1].target, "/api/agent/metrics/nginx-runtime");
  EXPECT_EQ(posts[2].target, "/api/agent/metrics/traffic");

  auto sys = boost::json::parse(posts[0].body).as_object();
  EXPECT_EQ(sys.at("uptime").at("uptime_seconds").to_number<uint64_t>(), 1000u);
  EXPECT_EQ(sys.at("memory").at("total_bytes").to_number<uint64_t>(), 1024000u);

  auto nginx = boost::json::parse(posts[1].body).as_object();
  EXPECT_EQ(nginx.at("status").as_string(), "running");
  EXPECT_EQ(nginx.at("master_pid").as_int64(), 4100);
  EXPECT_EQ(nginx.at("worker_count").as_int64(), 2);
  EXPECT_EQ(nginx.at("active_connections").as_int64(), 3);
  EXPECT_FALSE(nginx.at("runtime_id").as_string().empty());

  auto traffic = boost::json::parse(posts[2].body).as_object();
  EXPECT_EQ(traffic.at("node_id").as_string(), cfg.NodeID);  // the server insists on it
  const auto& m = traffic.at("metrics").as_array();
  EXPECT_DOUBLE_EQ(m.at(0).at("value").to_number<double>(), 2);   // requests
  EXPECT_DOUBLE_EQ(m.at(1).at("value").to_number<double>(), 150);  // bytes
  EXPECT_DOUBLE_EQ(m.at(3).at("value").to_number<double>(), 50);   // error rate, percent
}

}  // namespace
