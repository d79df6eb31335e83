// The job consumer against the test Redis (and the guarded updates against
// the program's own test database). Job types are names of the test's own,
// so nothing here meets a real job list.

#include "agent/consumer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "agent/guarded.h"
#include "db/pool.h"
#include "support/agent_fake_runner.h"
#include "support/redis.h"
#include "support/run.h"

// Needed to hand a copy of this process's environment to the spawned child; POSIX leaves the
// declaration to the program.
extern char** environ;

namespace {

namespace asio = boost::asio;
using testsupport::Must;

// Turns a lambda into a job handler, so that each test can write its handler inline and capture
// its own locals.
class FnHandler : public agent::JobHandler {
 public:
  FnHandler(std::string type, std::function<asio::awaitable<core::Status>(agent::JobContext&)> fn)
      : type_(std::move(type)), fn_(std::move(fn)) {}
  std::string Type() const override { return type_; }
  // A coroutine lambda reaches its captures through the closure object, not through its frame, so
  // the closure must outlive every suspension. Keeping it in fn_ and awaiting it here does that
  // for as long as the registry holds the handler.
  asio::awaitable<core::Status> Handle(agent::JobContext& ctx) override { co_return co_await fn_(ctx); }

 private:
  std::string type_;
  std::function<asio::awaitable<core::Status>(agent::JobContext&)> fn_;
};

// Joined as plain text without escaping: type and id must need none, and payload must itself be
// JSON because it goes in unquoted.
std::string envelope(const std::string& type, const std::string& id, const std::string& payload = "{}") {
  return R"({"type":")" + type + R"(","id":")" + id +
         R"(","priority":1,"timestamp":"2025-03-14T10:22:31Z","source_id":"api-server","payload":)" + payload + "}";
}

// Gives each test a job type of its own with a queue and a processing list. Most tests then call
// Consumer::Step by hand, one round at a time, and look at both lists between rounds.
class AgentConsumer : public testsupport::RedisTest {
 protected:
  void SetUp() override {
    RedisTest::SetUp();
    if (IsSkipped()) return;
    const char* url = std::getenv("QM_TEST_DATABASE_URL");
    // JobEnv needs a pool even though the handlers of these tests run no query, so a placeholder
    // address serves when no database is configured.
    pool_ = Must(db::Pool::Create(url != nullptr ? url : "postgres://127.0.0.1:1/none"));
    redis_ = agent::NewConsumerRedis(base_);
    // The process id and the test name keep the lists of two runs, or of the parent and its
    // spawned child, apart.
    type_ = "qmtest.agent." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    queue_ = agent::kQueuePrefix + type_;
    proc_ = agent::kProcessingPrefix + type_;
    testsupport::Run(clear());
  }
  void TearDown() override {
    // After a skipped SetUp there is no client to clean up with.
    if (redis_) testsupport::Run(clear());
  }
  asio::awaitable<void> clear() {
    // Deleting a missing key is no error in Redis, so this works before and after a test. The dead
    // list, unlike the other two, is shared by all job types.
    auto a = co_await redis_->Command("DEL", queue_, proc_, agent::kDeadList);
    CO_ASSERT(a.has_value());
  }

  // Registers under the value type_ has at the moment of the call, so a test that changes type_
  // must do so first.
  void handle(std::function<asio::awaitable<core::Status>(agent::JobContext&)> fn) {
    registry_.Add(std::make_unique<FnHandler>(type_, std::move(fn)));
  }
  agent::JobEnv env() { return agent::JobEnv{*pool_, runner_, paths_, tools_, locks_, cfg_}; }

  // The key is taken by value so that it survives the suspension. Elements come back left to
  // right, which after LPUSH means newest first; an error reply gives an empty vector.
  asio::awaitable<std::vector<std::string>> range(std::string key) {
    auto r = co_await redis_->Command("LRANGE", key, "0", "-1");
    std::vector<std::string> out;
    if (r)
      for (auto& e : r->elements) out.push_back(e.str);
    co_return out;
  }

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<redis::Client> redis_;
  std::string type_, queue_, proc_;
  agent::Registry registry_;
  testsupport::FakeRunner runner_;
  agent::Paths paths_{"/nonexistent-test-root"};
  agent::Tools tools_;
  agent::Locks locks_;
  agent::AgentConfig cfg_;
};

TEST_F(AgentConsumer, HoldsTheJobInItsProcessingListUntilTheRowsAreWritten) {
  const std::string job = envelope(type_, "j1", R"({"site_id":"s1"})");
  std::vector<std::string> seenQueue, seenProc;
  std::string seenID;
  // The lists are read from inside the handler, the one moment at which the job must be out of the
  // queue but still in the processing list.
  handle([&](agent::JobContext& ctx) -> asio::awaitable<core::Status> {
    seenID = ctx.Job.ID;
    seenQueue = co_await range(queue_);
    seenProc = co_await range(proc_);
    co_return core::Status{};
  });
  agent::Consumer c(redis_, registry_, env());
  testsupport::Run([&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, job)).has_value());
    auto r = co_await c.Step(type_);
    // Step's result has two levels: an error if the round failed, otherwise true if an element was
    // dealt with and false if there was none.
    CO_ASSERT(r && *r);
    CO_ASSERT((co_await range(proc_)).empty());
    auto again = co_await c.Step(type_);
    CO_ASSERT(again && !*again);  // both lists empty
  }());
  EXPECT_EQ(seenID, "j1");
  EXPECT_TRUE(seenQueue.empty());
  EXPECT_EQ(seenProc, std::vector<std::string>{job});
  // The second, empty round does not count.
  EXPECT_EQ(c.Handled(), 1);
}

TEST_F(AgentConsumer, AFailedHandlerLeavesTheJobToBeRepeated) {
  int calls = 0;
  handle([&](agent::JobContext&) -> asio::awaitable<core::Status> {
    if (++calls == 1) co_return core::Fail("connect: connection refused");
    co_return core::Status{};
  });
  agent::Consumer c(redis_, registry_, env());
  testsupport::Run([&]() -> asio::awaitable<void> {
    const std::string a = envelope(type_, "a"), b = envelope(type_, "b");
    // LPUSH adds at the left, so a, pushed first, is at the right end and is the one taken first.
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, a)).has_value());
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, b)).has_value());
    auto first = co_await c.Step(type_);
    // The handler's failure comes back as Step's own error, with its text.
    CO_ASSERT(!first);
    CO_ASSERT(first.error().text.find("connection refused") != std::string::npos);
    // Still in hand, and b not taken on top of it.
    CO_ASSERT((co_await range(proc_)) == std::vector<std::string>(1, a));
    CO_ASSERT((co_await range(queue_)) == std::vector<std::string>(1, b));
    // This round repeats a from the processing list instead of taking b, so the two calls counted
    // below are both for a, and b is still queued at the end.
    auto second = co_await c.Step(type_);
    CO_ASSERT(second && *second);
    CO_ASSERT((co_await range(proc_)).empty());
  }());
  EXPECT_EQ(calls, 2);
}

TEST_F(AgentConsumer, AtStartTheProcessingListIsWorkedThroughFirstOldestFirst) {
  // What a crashed agent left: two elements moved (oldest at the right end,
  // as LMOVE ... LEFT leaves them), one more still queued.
  std::vector<std::string> order;
  handle([&](agent::JobContext& ctx) -> asio::awaitable<core::Status> {
    order.push_back(ctx.Job.ID);
    co_return core::Status{};
  });
  agent::Consumer c(redis_, registry_, env());
  testsupport::Run([&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await redis_->Command("LPUSH", proc_, envelope(type_, "old"))).has_value());
    CO_ASSERT((co_await redis_->Command("LPUSH", proc_, envelope(type_, "newer"))).has_value());
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, envelope(type_, "queued"))).has_value());
    // The first two rounds empty the processing list from its right end, "old" then "newer"; only
    // the third turns to the queue.
    for (int i = 0; i < 3; ++i) {
      auto r = co_await c.Step(type_);
      CO_ASSERT(r && *r);
    }
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"old", "newer", "queued"}));
}

TEST_F(AgentConsumer, UnparseableElementsGoToTheDeadListWithoutTheirSecrets) {
  int calls = 0;
  handle([&](agent::JobContext&) -> asio::awaitable<core::Status> {
    ++calls;
    co_return core::Status{};
  });
  agent::Consumer c(redis_, registry_, env());
  std::vector<std::string> dead;
  testsupport::Run([&]() -> asio::awaitable<void> {
    // Three ways to be refused: valid JSON of another type, an id that is a number instead of a
    // string, and text that is not JSON. Each holds "s3cret", so one search covers them all.
    const std::string wrongType = envelope("some.other.type", "x", R"({"password":"s3cret-pw"})");
    const std::string badField = R"({"type":")" + type_ + R"(","id":7,"payload":{"private_key":"s3cret-key"}})";
    const std::string notJson = "password=s3cret-raw";
    const std::vector<std::string> elements = {wrongType, badField, notJson};
    for (const auto& e : elements) {
      std::string el = e;
      CO_ASSERT((co_await redis_->Command("LPUSH", queue_, el)).has_value());
    }
    for (int i = 0; i < 3; ++i) {
      auto r = co_await c.Step(type_);
      // Setting a bad element aside counts as a dealt-with round, so it neither stops the consumer
      // nor stays in the processing list.
      CO_ASSERT(r && *r);
    }
    CO_ASSERT((co_await range(proc_)).empty());
    dead = co_await range(agent::kDeadList);
  }());
  EXPECT_EQ(calls, 0);
  ASSERT_EQ(dead.size(), 3u);
  for (const auto& d : dead) {
    EXPECT_EQ(d.find("s3cret"), std::string::npos) << d;
    EXPECT_NE(d.find("\"list\":\"" + queue_ + "\""), std::string::npos) << d;
    EXPECT_NE(d.find("\"reason\":"), std::string::npos) << d;
  }
  // The dead list is newest first: dead[0] is the raw text, taken last, and dead[2] the envelope
  // of the other type, taken first.
  EXPECT_NE(dead[0].find("\"element\":null"), std::string::npos);           // the text: not kept
  EXPECT_NE(dead[2].find("[redacted]"), std::string::npos);                 // JSON: kept, scrubbed
  EXPECT_NE(dead[2].find("envelope of type"), std::string::npos) << dead[2];
}

TEST_F(AgentConsumer, AnAnnouncedJobWakesTheConsumerBeforeThePoll) {
  std::atomic<int> calls{0};
  handle([&](agent::JobContext&) -> asio::awaitable<core::Status> {
    ++calls;
    co_return core::Status{};
  });
  agent::ConsumerOptions o;
  o.PollInterval = std::chrono::seconds(30);  // only the channel can wake it in time
  agent::Consumer c(redis_, registry_, env(), o);
  // Declared after the consumer and so destroyed before it: a Run still suspended is dropped while
  // the consumer it refers to exists.
  asio::io_context io;
  asio::co_spawn(io, c.Run(), [](std::exception_ptr) {});
  auto publisher = testsupport::RedisOptions();
  // Publishing goes through a client of its own, as it would from another process.
  auto pub = redis::Client::Create(*publisher);
  testsupport::Await(io, [&]() -> asio::awaitable<void> {
    testsupport::Deadline startup("the consumer's first empty round");
    co_await startup.Pause(std::chrono::milliseconds(300));  // subscribed by now
    const std::string job = envelope(type_, "woken");
    // As the server does it: publish first, then push.
    CO_ASSERT((co_await pub->Command("PUBLISH", agent::kChannelPrefix + type_, job)).has_value());
    // The announcement arrives while the queue is still empty. A consumer that looked once and
    // went back to its 30-second wait would miss the five-second deadline below.
    co_await testsupport::sleepFor(std::chrono::milliseconds(50));
    CO_ASSERT((co_await pub->Command("LPUSH", queue_, job)).has_value());
    testsupport::Deadline until("the woken job", std::chrono::seconds(5));
    while (calls.load() == 0) co_await until.Pause(std::chrono::milliseconds(20));
    c.Stop();
  }());
  // Gives Run a chance to end after Stop, for at most five seconds.
  io.run_for(std::chrono::seconds(5));
  // The job was both published and pushed but must be handled once: the announcement only wakes,
  // the list delivers.
  EXPECT_EQ(calls.load(), 1);
}

// The child half of the kill test: takes the job and never finishes it.
TEST_F(AgentConsumer, KilledChild) {
  // The parent sets this variable for its child alone; in an ordinary run of the whole program the
  // test skips itself.
  const char* type = std::getenv("QM_AGENT_KILL_CHILD_TYPE");
  if (type == nullptr) GTEST_SKIP() << "run by KillInTheMiddleRepeatsTheJob";
  // Taking the parent's type makes Step work on the parent's lists. queue_ and proc_ keep the
  // names built from the child's own process id, so the clean-up in SetUp leaves the parent's
  // queued job alone.
  type_ = type;
  handle([&](agent::JobContext& ctx) -> asio::awaitable<core::Status> {
    // Pushed from inside the handler, so once the parent sees the marker the job has already been
    // moved to the processing list.
    std::string marker = "qm-agent-test:started:" + type_;
    (void)co_await redis_->Command("LPUSH", marker, ctx.Job.ID);
    co_await testsupport::sleepFor(std::chrono::seconds(60));
    co_return core::Fail("should have been killed");
  });
  agent::Consumer c(redis_, registry_, env());
  // The limit lies above the handler's 60-second sleep, and the parent waits at most 20 seconds
  // before it kills, so neither ends the child first.
  testsupport::Run([&]() -> asio::awaitable<void> { (void)co_await c.Step(type_); }(), std::chrono::seconds(90));
}

TEST_F(AgentConsumer, KillInTheMiddleRepeatsTheJob) {
  const std::string job = envelope(type_, "killed");
  const std::string marker = "qm-agent-test:started:" + type_;
  testsupport::Run([&]() -> asio::awaitable<void> {
    // A marker left over would end the wait below before the child had started the job.
    CO_ASSERT((co_await redis_->Command("DEL", marker)).has_value());
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, job)).has_value());
  }());

  // The same test program, running only the child test, as a process of its own.
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=AgentConsumer.KilledChild"};
  std::vector<std::string> childEnv;
  // The environment given to posix_spawn replaces the inherited one, so it is copied whole;
  // otherwise the child would lose the settings that lead it to the same Redis.
  for (char** e = environ; *e != nullptr; ++e) childEnv.emplace_back(*e);
  childEnv.push_back("QM_AGENT_KILL_CHILD_TYPE=" + type_);
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of args and childEnv, which must stay unchanged until the
  // spawn. Both arrays end with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : childEnv) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, with 0 for success.
  ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);

  testsupport::Run([&]() -> asio::awaitable<void> {
    testsupport::Deadline until("the child to start the job", std::chrono::seconds(20));
    for (;;) {
      // The length of a missing list is 0, so this polls until the child's push.
      auto n = co_await redis_->Command("LLEN", marker);
      CO_ASSERT(n.has_value());
      if (n->integer > 0) break;
      co_await until.Pause(std::chrono::milliseconds(20));
    }
  }());
  // SIGKILL cannot be caught, so the child runs no TearDown and no handler code that could tidy
  // the lists.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  // Waiting reaps the child and makes sure it is gone before its lists are read.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Killed by a signal, as opposed to having exited on its own, for example through a skip.
  EXPECT_TRUE(WIFSIGNALED(status));

  std::vector<std::string> ids;
  handle([&](agent::JobContext& ctx) -> asio::awaitable<core::Status> {
    ids.push_back(ctx.Job.ID);
    co_return core::Status{};
  });
  agent::Consumer c(redis_, registry_, env());
  testsupport::Run([&]() -> asio::awaitable<void> {
    CO_ASSERT((co_await range(proc_)) == std::vector<std::string>(1, job));  // not lost with the process
    // The queue is empty by now, so the job can only come from the processing list the dead
    // process left.
    auto r = co_await c.Step(type_);
    CO_ASSERT(r && *r);
    CO_ASSERT((co_await range(proc_)).empty());
    CO_ASSERT((co_await range(queue_)).empty());
    (void)co_await redis_->Command("DEL", marker);
  }());
  EXPECT_EQ(ids, std::vector<std::string>{"killed"});
}

// A TCP proxy in front of the test Redis, on a thread of its own. Armed, it
// passes the next command holding "LMOVE" on to Redis, lets Redis carry it
// out, and then drops the connection instead of passing back the answer:
// the move happened, its caller never learns it.
class LosingProxy {
 public:
  // Port 0 lets the system pick a free port. The acceptor is bound and listening before the thread
  // starts, so Port() and connections work as soon as the constructor returns.
  LosingProxy(std::string host, std::string port) : host_(std::move(host)), port_(std::move(port)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread uses io_ and the acceptor, so it must have ended before the members are destroyed;
  // destroying a joinable std::thread would also terminate the program.
  ~LosingProxy() {
    io_.stop();
    thread_.join();
  }
  std::string Port() const { return std::to_string(acceptor_.local_endpoint().port()); }
  // Atomic because the test's thread sets it while the proxy's thread reads and clears it.
  std::atomic<bool> armed{false};

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, session(std::make_shared<asio::ip::tcp::socket>(std::move(s))), asio::detached);
    }
  }
  // Both directions share the two sockets, so they are held by shared_ptr and live until the later
  // pump ends. Returning early on a failed resolve or connect drops the client's socket and
  // thereby closes it.
  asio::awaitable<void> session(std::shared_ptr<asio::ip::tcp::socket> client) {
    auto up = std::make_shared<asio::ip::tcp::socket>(io_);
    asio::ip::tcp::resolver res(io_);
    auto [rerr, eps] = co_await res.async_resolve(host_, port_, asio::as_tuple(asio::use_awaitable));
    if (rerr) co_return;
    auto [cerr, ep] = co_await asio::async_connect(*up, eps, asio::as_tuple(asio::use_awaitable));
    if (cerr) co_return;
    // Answers are pumped by a coroutine of their own, with commands false so that they are never
    // searched; commands are pumped here. Whichever ends first closes both sockets, which ends the
    // other's pending read.
    asio::co_spawn(io_, pump(up, client, false), asio::detached);
    co_await pump(client, up, true);
  }
  asio::awaitable<void> pump(std::shared_ptr<asio::ip::tcp::socket> from,
                             std::shared_ptr<asio::ip::tcp::socket> to, bool commands) {
    char buf[16384];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      const bool lose = commands && armed && std::string_view(buf, n).find("LMOVE") != std::string_view::npos;
      if (lose) {
        // Disarmed at once, so one move is lost and the moves of later rounds pass through.
        armed = false;
        // The caller's connection goes first, so that no answer can reach
        // it; then Redis gets the command and carries it out.
        boost::system::error_code ignored;
        from->close(ignored);
        auto [w, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        // Time for Redis to read and execute the command before its connection is closed below.
        asio::steady_timer t(io_, std::chrono::milliseconds(200));
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        break;
      }
      // A read may return any part of the stream, but async_write sends all n bytes before it
      // completes.
      auto [w, wn] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
      if (w) break;
    }
    // The error_code overload does not throw, which matters because from is already closed after a
    // lost move.
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  std::string host_, port_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

TEST_F(AgentConsumer, AMoveWhoseAnswerWasLostIsNotSentAgainAndLosesNoJob) {
  // Only the consumer goes through the proxy. The test's own pushes and checks use redis_, which
  // is connected directly, so the lost answer cannot disturb them.
  LosingProxy proxy(base_.host, base_.port);
  redis::Options viaProxy = base_;
  viaProxy.host = "127.0.0.1";
  viaProxy.port = proxy.Port();
  auto consumerRedis = agent::NewConsumerRedis(viaProxy);
  std::vector<std::string> ids;
  handle([&](agent::JobContext& ctx) -> asio::awaitable<core::Status> {
    ids.push_back(ctx.Job.ID);
    co_return core::Status{};
  });
  agent::Consumer c(consumerRedis, registry_, env());
  testsupport::Run([&]() -> asio::awaitable<void> {
    const std::string a = envelope(type_, "a"), b = envelope(type_, "b");
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, a)).has_value());
    CO_ASSERT((co_await redis_->Command("LPUSH", queue_, b)).has_value());
    proxy.armed = true;
    // The client must report the dropped connection rather than send the command again: a second
    // LMOVE would have moved b as well. The handler has not run yet.
    auto lost = co_await c.Step(type_);
    CO_ASSERT(!lost);  // the answer never came
    // The move reached Redis once, and only once: b was not taken on top.
    CO_ASSERT((co_await range(proc_)) == std::vector<std::string>(1, a));
    CO_ASSERT((co_await range(queue_)) == std::vector<std::string>(1, b));
    // The first round finds a in the processing list, the second takes b from the queue, so each
    // job is handled once and in order.
    for (int i = 0; i < 2; ++i) {
      auto r = co_await c.Step(type_);
      CO_ASSERT(r && *r);
    }
    CO_ASSERT((co_await range(proc_)).empty());
    CO_ASSERT((co_await range(queue_)).empty());
  }());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
}

// Needs only the database, so it does not derive from the Redis fixture and skips itself when no
// database is configured.
class AgentGuarded : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("QM_TEST_DATABASE_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "QM_TEST_DATABASE_URL is not set";
    pool_ = Must(db::Pool::Create(url));
  }
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(AgentGuarded, MovesOnlyLiveRowsInAnExpectedStatus) {
  testsupport::Run([&]() -> asio::awaitable<void> {
    // The table may remain from an earlier run; together with the TRUNCATE this starts from an
    // empty table either way.
    auto made = co_await pool_->Exec(
        "CREATE TABLE IF NOT EXISTS agent_guard_probe (id uuid PRIMARY KEY, status text NOT NULL, "
        "note text, deleted_at timestamptz, updated_at timestamptz NOT NULL DEFAULT now())");
    CO_ASSERT(made.has_value());
    CO_ASSERT((co_await pool_->Exec("TRUNCATE agent_guard_probe")).has_value());
    const std::string live = "11111111-1111-4111-8111-111111111111";
    const std::string gone = "22222222-2222-4222-8222-222222222222";
    const std::string moved = "33333333-3333-4333-8333-333333333333";
    CO_ASSERT((co_await pool_->Exec("INSERT INTO agent_guard_probe (id, status, deleted_at) VALUES "
                                    "($1::uuid, 'pending', NULL), ($2::uuid, 'pending', now()), "
                                    "($3::uuid, 'generating', NULL)",
                                    live, gone, moved))
                  .has_value());
    // The number of rows each update may change: live is pending and not deleted, gone is pending
    // but deleted, and moved is not deleted but is no longer pending.
    const std::vector<std::pair<std::string, int64_t>> cases = {{live, 1}, {gone, 0}, {moved, 0}};
    for (const auto& [id, want] : cases) {
      agent::GuardedUpdate u("agent_guard_probe", id);
      // The quote and the semicolon show that the note travels as a value: pasted into the SQL,
      // the quote would end the string early. It is read back unchanged below.
      u.From({"pending"}).To("applied").Set("note", "it's done; DROP TABLE x");
      auto n = co_await u.Run(*pool_);
      // An update that matches no row is not an error; the caller learns of it only from the count
      // 0.
      CO_ASSERT(n.has_value());
      CO_ASSERT(*n == want);
    }
    auto row = co_await pool_->QueryRow("SELECT status, note FROM agent_guard_probe WHERE id = $1::uuid", live);
    CO_ASSERT(row.has_value());
    CO_ASSERT(row->String(0) == "applied");
    CO_ASSERT(row->String(1) == "it's done; DROP TABLE x");
    // Both refused rows kept their status, gone as pending and moved as generating, which makes 2.
    auto others = co_await pool_->QueryRow("SELECT count(*) FROM agent_guard_probe WHERE status = 'pending' OR status = 'generating'");
    CO_ASSERT(others && others->Int(0) == 2);
  }());
}

}  // namespace
