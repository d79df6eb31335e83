// Commands and pipelines against a real Redis.

#include <boost/asio/ip/tcp.hpp>
#include <set>

#include "support/redis.h"

namespace {

namespace asio = boost::asio;
using testsupport::Must;
using testsupport::Name;
using testsupport::RedisOptionsFrom;
using testsupport::RedisTest;

using redis::Reply;
using T = Reply::Type;
using namespace std::literals;

// Sends commands and pipelines to the server and checks how replies come back: statuses, strings,
// integers, nils, nested arrays and error texts. The fixture's tests build a client with Make,
// sometimes adjusting its options, and drive one coroutine to its end with testsupport::Run. Must
// unwraps a result that has to succeed, while a test expecting failure keeps the bare result and
// inspects its error. Keys are named through Name and removed before a test ends, as they live on
// a real server. The password cases at the end build their clients directly from their own
// options.
class ClientTest : public RedisTest {};

TEST_F(ClientTest, SetGetWithExpiryAndNil) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto key = Name("k");
    auto set = Must(co_await c->Command("SET", key, "v1", "EX", 60));
    EXPECT_EQ(set.type, T::kStatus);
    EXPECT_EQ(set.str, "OK");
    auto get = Must(co_await c->Command("GET", key));
    EXPECT_EQ(get.type, T::kString);
    EXPECT_EQ(get.str, "v1");
    auto ttl = Must(co_await c->Command("TTL", key));
    // TTL answers -1 for a key without expiry and -2 for a missing key, so a positive value proves
    // that EX was applied. The upper bound is inclusive because hardly any time may have passed.
    EXPECT_GT(ttl.integer, 0);
    EXPECT_LE(ttl.integer, 60);
    // EXPIRE answers 1 only if the key exists and the timeout was set. The next TTL must exceed
    // 60, which the first expiry could not give.
    EXPECT_EQ(Must(co_await c->Command("EXPIRE", key, int64_t{86400})).integer, 1);
    EXPECT_GT(Must(co_await c->Command("TTL", key)).integer, 60);

    auto missing = Must(co_await c->Command("GET", Name("missing")));  // nil is no error
    EXPECT_TRUE(missing.IsNil());
    co_await c->Command("DEL", key);
  }());
}

TEST_F(ClientTest, ErrorReplyCarriesRedisTextAndKeepsConnection) {
  // With a single pooled connection, an unchanged client id at the end means that the connection
  // survived both errors, not that another one stepped in.
  auto c = Make([](redis::Options& o) { o.pool_size = 1; });
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto key = Name("str");
    auto id = Must(co_await c->Command("CLIENT", "ID")).integer;

    // For a single command, an error reply turns into a failed result. Its text is what Redis
    // sent, with no prefix added, and kErrReply sets it apart from transport failures.
    auto unknown = co_await c->Command("NOSUCHCOMMAND", "x");
    CO_ASSERT(!unknown.has_value());
    EXPECT_TRUE(unknown.error().text.starts_with("ERR unknown command")) << unknown.error().text;
    EXPECT_TRUE(core::Is(unknown.error(), redis::kErrReply));

    Must(co_await c->Command("SET", key, "x"));
    auto wrongType = co_await c->Command("LPUSH", key, "y");
    CO_ASSERT(!wrongType.has_value());
    EXPECT_TRUE(wrongType.error().text.starts_with("WRONGTYPE")) << wrongType.error().text;

    // An error reply leaves the stream in step: the same connection serves on.
    EXPECT_EQ(Must(co_await c->Command("GET", key)).str, "x");
    EXPECT_EQ(Must(co_await c->Command("CLIENT", "ID")).integer, id);
    co_await c->Command("DEL", key);
  }());
}

TEST_F(ClientTest, ValuesAreBinarySafe) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    // The s suffix builds a std::string of known length. A plain literal would be cut at its first
    // NUL.
    const auto key = Name("bin\0\r\n"s);
    // These 14 bytes include a NUL and pieces that look like protocol headers ($3 and *1, each
    // followed by CRLF). A reader that looked for line ends instead of counting bytes would split
    // the value here.
    const auto value = "a\0b\r\n$3\r\n*1\r\n\xff"s;
    Must(co_await c->Command("SET", key, value));
    EXPECT_EQ(Must(co_await c->Command("GET", key)).str, value);
    EXPECT_EQ(Must(co_await c->Command("STRLEN", key)).integer, static_cast<int64_t>(value.size()));
    co_await c->Command("DEL", key);
  }());
}

TEST_F(ClientTest, PipelinesPushAndPopInOrder) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto list = Name("queue");
    std::vector<std::vector<std::string>> push;
    // LPUSH answers the list's new length, so reply i must be i + 1: e0 gives 1 and e149 gives
    // 150. The EXPIRE added last lands in slot 150 and answers 1.
    for (int i = 0; i < 150; ++i) push.push_back({"LPUSH", list, "e" + std::to_string(i)});
    push.push_back({"EXPIRE", list, "86400"});
    auto pushed = Must(co_await c->Pipeline(push));
    CO_ASSERT(pushed.size() == 151u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(pushed[i].integer, i + 1);
    EXPECT_EQ(pushed[150].integer, 1);
    EXPECT_EQ(Must(co_await c->Command("TTL", list)).integer, 86400);

    // LPUSH adds at the head and RPOP takes from the tail, so the oldest element leaves first:
    // these 100 pops return e0 to e99.
    std::vector<std::vector<std::string>> pops(100, {"RPOP", list});
    auto first = Must(co_await c->Pipeline(pops));
    CO_ASSERT(first.size() == 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(first[i].str, "e" + std::to_string(i));

    // Only 50 elements are left, so 60 pops return e100 to e149 and then ten nils. Redis removes a
    // list once it is empty, hence no DEL.
    pops.resize(60);
    auto rest = Must(co_await c->Pipeline(pops));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(rest[i].str, "e" + std::to_string(100 + i));
    for (int i = 50; i < 60; ++i) EXPECT_TRUE(rest[i].IsNil()) << i;
  }());
}

TEST_F(ClientTest, PipelineKeepsErrorRepliesInTheirSlots) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto key = Name("s");
    // INCR fails on the text value, yet GET and DEL after it still run. In a pipeline the error
    // stays a reply in slot 1, so the call as a whole succeeds and the caller has to test each
    // reply with IsError.
    std::vector<std::vector<std::string>> cmds{
        {"SET", key, "text"}, {"INCR", key}, {"GET", key}, {"DEL", key}};
    auto r = Must(co_await c->Pipeline(cmds));
    CO_ASSERT(r.size() == 4u);
    EXPECT_EQ(r[0].str, "OK");
    EXPECT_TRUE(r[1].IsError());
    EXPECT_TRUE(r[1].str.starts_with("ERR value is not an integer")) << r[1].str;
    EXPECT_EQ(r[2].str, "text");
    EXPECT_EQ(r[3].integer, 1);
  }());
}

TEST_F(ClientTest, LargePipelineStaysInStep) {
  auto c = Make([](redis::Options& o) { o.pool_size = 1; });
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto key = Name("n");
    constexpr int kOps = 50000;
    std::vector<std::vector<std::string>> cmds(kOps, {"INCR", key});
    auto r = Must(co_await c->Pipeline(cmds));
    CO_ASSERT(r.size() == size_t{kOps});
    // Mismatches are counted and checked once. One lost or doubled reply would shift all later
    // ones, and a check per reply could then print thousands of failures.
    int wrong = 0;
    for (int i = 0; i < kOps; ++i) wrong += r[i].integer != i + 1;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(Must(co_await c->Command("GET", key)).str, std::to_string(kOps));
    co_await c->Command("DEL", key);
  }());
}

TEST_F(ClientTest, EvalRunsLuaScripts) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto prefix = Name("q:");
    const auto other = Name("other");
    for (const char* k : {"a", "b", "c"}) Must(co_await c->Command("SET", prefix + k, "1"));
    Must(co_await c->Command("SET", other, "1"));

    // The 0 passed to EVAL is the number of keys, so the pattern that follows arrives as ARGV[1].
    // The script returns how many keys it found, here 3.
    const char* clearAll =
        "local keys = redis.call('KEYS', ARGV[1]) "
        "for _, k in ipairs(keys) do redis.call('DEL', k) end "
        "return #keys";
    EXPECT_EQ(Must(co_await c->Command("EVAL", clearAll, 0, prefix + "*")).integer, 3);
    // EXISTS counts the keys that are present. 1 means that the prefixed key is gone and the other
    // one kept; 2 would mean nothing was deleted, 0 too much.
    EXPECT_EQ(Must(co_await c->Command("EXISTS", prefix + "a", other)).integer, 1);

    // Redis converts Lua values: numbers become integers, an inner table a nested array, and false
    // a nil.
    auto table = Must(co_await c->Command("EVAL", "return {1, 'two', {3}, false}", 0));
    CO_ASSERT(table.type == T::kArray);
    CO_ASSERT(table.elements.size() == 4u);
    EXPECT_EQ(table.elements[0].integer, 1);
    EXPECT_EQ(table.elements[1].str, "two");
    CO_ASSERT(table.elements[2].elements.size() == 1u);
    EXPECT_EQ(table.elements[2].elements[0].integer, 3);
    EXPECT_TRUE(table.elements[3].IsNil());

    auto failed = co_await c->Command("EVAL", "return redis.call('NOPE')", 0);
    CO_ASSERT(!failed.has_value());
    EXPECT_TRUE(core::Is(failed.error(), redis::kErrReply));
    EXPECT_NE(failed.error().text.find("Unknown Redis command"), std::string::npos)
        << failed.error().text;
    co_await c->Command("DEL", other);
  }());
}

TEST_F(ClientTest, ScanVisitsEveryMatchingKey) {
  auto c = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto prefix = Name("scan:");
    std::set<std::string> want;
    // With 25 keys and a COUNT of 7, the scan is meant to take several rounds. COUNT is only a
    // hint, so no page size is checked.
    for (int i = 0; i < 25; ++i) {
      want.insert(prefix + std::to_string(i));
      Must(co_await c->Command("SET", prefix + std::to_string(i), i));
    }
    // SCAN may return a key more than once, so the names are gathered in a set.
    std::set<std::string> seen;
    std::string cursor = "0";
    // Cursor 0 both starts a scan and marks its end, so the test comes after the call. A page may
    // be empty while the cursor is not 0, so an empty page must not end the loop.
    do {
      auto r = Must(co_await c->Command("SCAN", cursor, "MATCH", prefix + "*", "COUNT", 7));
      CO_ASSERT(r.type == T::kArray);
      CO_ASSERT(r.elements.size() == 2u);
      cursor = r.elements[0].str;
      for (const auto& k : r.elements[1].elements) seen.insert(k.str);
    } while (cursor != "0");
    EXPECT_EQ(seen, want);
    for (const auto& k : want) co_await c->Command("DEL", k);
  }());
}

TEST_F(ClientTest, SelectsTheConfiguredDatabase) {
  auto db9 = Make([](redis::Options& o) { o.db = 9; });
  auto db0 = Make();
  testsupport::Run([&]() -> asio::awaitable<void> {
    const auto key = Name("db");
    Must(co_await db9->Command("SET", key, "nine"));
    // Nil here shows that the write went to database 9 and not to the one the default options
    // select.
    EXPECT_TRUE(Must(co_await db0->Command("GET", key)).IsNil());
    EXPECT_EQ(Must(co_await db9->Command("GET", key)).str, "nine");
    co_await db9->Command("DEL", key);
  }());
}

TEST_F(ClientTest, HostNameIsResolved) {
  if (base_.host != "127.0.0.1") GTEST_SKIP() << "the server is not on the loopback address";
  // Only the host changes; the port and the rest stay as configured, so the name has to lead to
  // the same server.
  auto c = Make([](redis::Options& o) { o.host = "localhost"; });
  testsupport::Run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(Must(co_await c->Command("PING")).str, "PONG");
  }());
}

TEST_F(ClientTest, UnreachableServerGivesDialError) {
  // A port that was free a moment ago.
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which is read back from the bound acceptor.
  asio::ip::tcp::acceptor probe(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = std::to_string(probe.local_endpoint().port());
  // The acceptor must be closed before the client dials; while it listens, the system would
  // complete the connection instead of refusing it.
  probe.close();

  auto c = Make([&](redis::Options& o) {
    o.host = "127.0.0.1";
    o.port = port;
  });
  EXPECT_EQ(c->Addr(), "127.0.0.1:" + port);
  testsupport::Run([&]() -> asio::awaitable<void> {
    auto r = co_await c->Command("PING");
    CO_ASSERT(!r.has_value());
    EXPECT_EQ(r.error().text, "dial tcp 127.0.0.1:" + port + ": connect: connection refused");
    EXPECT_TRUE(core::Is(r.error(), redis::kErrTransport));
  }());
}

// A second server started with requirepass: QM_TEST_REDIS_AUTH_ADDR and
// QM_TEST_REDIS_AUTH_PASSWORD.
TEST(RedisAuth, WrongOrMissingPasswordIsRefused) {
  auto base = RedisOptionsFrom("QM_TEST_REDIS_AUTH_ADDR");
  const char* password = std::getenv("QM_TEST_REDIS_AUTH_PASSWORD");
  if (!base || password == nullptr) GTEST_SKIP() << "no password-protected Redis configured";

  struct Case {
    std::string password, want;  // want: error text, or empty for success
  } cases[] = {
      {"wrong-password", "WRONGPASS invalid username-password pair or user is disabled."},
      {"", "NOAUTH Authentication required."},
      {password, ""},
  };
  // The password is part of the options, so each case gets a client of its own.
  for (const auto& tc : cases) {
    redis::Options o = *base;
    o.password = tc.password;
    auto c = redis::Client::Create(o);
    testsupport::Run([&]() -> asio::awaitable<void> {
      // A refused login shows up in the result of the first command. It counts as kErrReply, not
      // as a transport error, because the server did answer.
      auto r = co_await c->Command("PING");
      if (tc.want.empty()) {
        EXPECT_EQ(Must(std::move(r)).str, "PONG");
      } else {
        CO_ASSERT(!r.has_value());
        EXPECT_EQ(r.error().text, tc.want);
        EXPECT_TRUE(core::Is(r.error(), redis::kErrReply));
      }
    }());
  }
}

}  // namespace
