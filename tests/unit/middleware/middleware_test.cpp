/*
 * Exercises the request middleware at three levels. Origin matching, open paths, request ids and
 * log lines are checked as plain function results. The rate limiter is mostly driven with explicit
 * time points, so hours of refill are tested without sleeping, and every expectation depends on
 * the order of the calls before it. The header and logging handlers run inside real handler
 * chains, where position decides the outcome: a handler acts before or after the rest of the
 * chain, around its wait on Next. The logging test reads back what reached standard output.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/request_log.h"
#include "middleware/cors.h"
#include "middleware/rate_limiter.h"
#include "middleware/readiness.h"
#include "middleware/security_headers.h"
#include "middleware/security_logger.h"
#include "support/fake_request.h"
#include "support/fd_capture.h"

TEST(Cors, MatchesOriginsExactly) {
  std::vector<std::string> allowed = {"http://localhost:3000", "", "https://panel.example"};
  struct Case {
    const char* origin;
    bool ok;
  } cases[] = {
      {"http://localhost:3000", true},   {"https://panel.example", true},
      {"http://localhost:3000/", false}, {"HTTP://localhost:3000", false},
      {"http://localhost:300", false},   {"", true},  // an empty piece of the list matches an absent header
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::OriginAllowed(allowed, c.origin), c.ok) << c.origin;
  // The absent header passes only through an empty entry in the list; with none there it is
  // refused.
  EXPECT_FALSE(middleware::OriginAllowed({"http://a"}, ""));
}

TEST(RateLimiter, AllowsBurstThenRefillsPerClient) {
  // Five tokens a second with room for ten: a token takes 200 ms to earn, and a new bucket starts
  // full.
  middleware::TokenBucket b(5, 10);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.Allow(t0)) << i;
  EXPECT_FALSE(b.Allow(t0));
  // 150 ms earn 0.75 of a token, less than the whole one a request costs. The refused call must
  // not lose that fraction: the next 60 ms add 0.3, which makes the 1.05 that lets the call at 210
  // ms through.
  EXPECT_FALSE(b.Allow(t0 + std::chrono::milliseconds(150)));
  EXPECT_TRUE(b.Allow(t0 + std::chrono::milliseconds(210)));
  // The grant at 210 ms left 0.05 and 10 ms more add 0.05, so the bucket holds only 0.1.
  EXPECT_FALSE(b.Allow(t0 + std::chrono::milliseconds(220)));
  // Never more than the burst, however long the pause.
  auto later = t0 + std::chrono::hours(1);
  // An hour would earn 18000 tokens without the cap. The loop ends because every call passes the
  // same instant, so nothing is refilled between them.
  int granted = 0;
  while (b.Allow(later)) ++granted;
  EXPECT_EQ(granted, 10);

  middleware::RateLimiter limiter(5, 10);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1"));
  EXPECT_FALSE(limiter.Allow("10.0.0.1"));
  // The first address has run dry, yet the second still passes, since each address draws on its
  // own bucket.
  EXPECT_TRUE(limiter.Allow("10.0.0.2"));
}

TEST(RateLimiter, DropsRefilledClientsAndKeepsTheRest) {
  using std::chrono::milliseconds;
  middleware::RateLimiter limiter(5, 10);  // refills from empty in 2 s
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(limiter.Allow("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow("10.9.9.9", t0 + milliseconds(1500)));
  EXPECT_FALSE(limiter.Allow("10.9.9.9", t0 + milliseconds(1500)));
  // The thousand buckets have long been full at 1500 ms but are still held: full buckets are not
  // removed on every call, only once enough time has passed.
  EXPECT_EQ(limiter.Size(), 1001u);

  // Two seconds on, the once-seen clients are full again and go; the
  // emptied bucket stays with what it has earned since (2.5 tokens).
  auto t1 = t0 + milliseconds(2000);
  // This call does two things: it adds a new client and, coming 2 s after the start, sets off the
  // removal of full buckets.
  EXPECT_TRUE(limiter.Allow("10.8.8.8", t1));
  EXPECT_EQ(limiter.Size(), 2u);
  EXPECT_TRUE(limiter.Allow("10.9.9.9", t1));
  EXPECT_TRUE(limiter.Allow("10.9.9.9", t1));
  // Emptied at 1500 ms, the bucket had earned 0.5 s x 5 = 2.5 tokens; two calls took two, and 0.5
  // is too little for a third.
  EXPECT_FALSE(limiter.Allow("10.9.9.9", t1));
  // A dropped client starts again with a full bucket, as it would have had.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.Allow("10.0.0.1", t1)) << i;
  EXPECT_FALSE(limiter.Allow("10.0.0.1", t1));
}

TEST(RateLimiter, CountsAnIpv6ClientByItsSlash64) {
  middleware::RateLimiter limiter(5, 10);
  auto t0 = std::chrono::steady_clock::now();
  // Ten addresses of one /64 share one bucket...
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow("2001:db8:1:2::" + std::to_string(i + 1), t0));
  // The lower 64 bits are all ones here, but the first four groups are the same, so the call meets
  // the bucket the loop has emptied. All calls share t0, which rules out a refill in between.
  EXPECT_FALSE(limiter.Allow("2001:db8:1:2:ffff:ffff:ffff:ffff", t0));
  // ...the next /64 has its own.
  EXPECT_TRUE(limiter.Allow("2001:db8:1:3::1", t0));
  // An IPv4-mapped address is its IPv4 client.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.Allow("192.0.2.7", t0));
  EXPECT_FALSE(limiter.Allow("::ffff:192.0.2.7", t0));
}

TEST(SecurityLogger, RequestIdAndLineFormat) {
  std::regex idForm("^[0-9]+-[a-zA-Z0-9]{8}$");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(middleware::GenerateRequestID(), idForm));
  // Ids made back to back (several in one clock tick) still differ.
  std::set<std::string> ids;
  // The set drops duplicates, so a single repeated id would leave it short of 10000.
  for (int i = 0; i < 10000; ++i) ids.insert(middleware::GenerateRequestID());
  EXPECT_EQ(ids.size(), 10000u);

  // Latency is right-aligned to 13 characters, the address to 15, and the method is padded so that
  // the path starts 8 characters after it begins: GET gets five spaces, OPTIONS one. 1234567 ns
  // reads as 1.234567ms and a whole two seconds as 2s.
  std::string line = middleware::SecurityLine("2026/12/16 - 08:46:18", 200,
                                              std::chrono::nanoseconds(1234567),
                                              "127.0.0.1", "GET", "/api/ping", "abc");
  EXPECT_EQ(line,
            "[SECURITY] 2026/12/16 - 08:46:18 | 200 |    1.234567ms |       127.0.0.1 | GET     "
            "/api/ping | reqID: abc\n");
  EXPECT_EQ(middleware::SecurityLine("s", 404, std::chrono::seconds(2), "::1", "OPTIONS", "/x", "i"),
            "[SECURITY] s | 404 |            2s |             ::1 | OPTIONS /x | reqID: i\n");
}

TEST(Readiness, OpenPaths) {
  // The entry "/api/agent/" opens everything below it, as "/api/agent/metrics/x" shows; the other
  // paths are matched in full.
  for (const char* p : {"/api/ping", "/api/health", "/api/auth/login", "/api/auth/refresh",
                        "/api/auth/me", "/api/infrastructure/status",
                        "/api/admin/infrastructure/register", "/api/agent/", "/api/agent/metrics/x"})
    EXPECT_TRUE(middleware::IsOpenPath(p)) << p;
  // The prefix needs its final slash, so "/api/agent" and "/api/agentx/y" stay closed. A slash
  // added to an exact path closes it too, and an open login does not open its neighbour logout.
  for (const char* p : {"/api/agent", "/api/agentx/y", "/api/auth/logout", "/ws", "/api/ping/",
                        "/api/sites", "/"})
    EXPECT_FALSE(middleware::IsOpenPath(p)) << p;
}

// The fixed headers, in their order, on a fresh answer and on one where an
// earlier step set one of them already (replaced, not repeated); the two
// that have a field code are found by it, and the chain goes on.
TEST(SecurityHeaders, InOrderOnceAndFoundByFieldCode) {
  using http::bhttp::field;
  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"X-XSS-Protection", "1; mode=block"},
      {"Referrer-Policy", "strict-origin-when-cross-origin"},
      {"Permissions-Policy", "geolocation=(), microphone=(), camera=()"},
      {"Content-Security-Policy", "default-src 'self'"},
      {"Strict-Transport-Security", "max-age=31536000; includeSubDomains"},
  };
  // Copies the fields in the order the container holds them, repeats included, so one comparison
  // covers order, spelling, values and duplicates.
  auto fields = [](const http::bhttp::fields& h) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : h) out.emplace_back(f.name_string(), f.value());
    return out;
  };
  // Ends the chain without calling Next; its 204 in the answer proves that the handlers before it
  // passed control on.
  auto reached = [](http::Context& c) -> boost::asio::awaitable<void> {
    c.Status(204);
    co_return;
  };

  auto fresh = testsupport::Call({middleware::SecurityHeaders, reached}, {});
  EXPECT_EQ(fresh.status, 204u);
  EXPECT_EQ(fields(fresh.headers), fixed);
  EXPECT_EQ(fresh.headers[field::x_frame_options], "DENY");
  EXPECT_EQ(fresh.headers[field::strict_transport_security], "max-age=31536000; includeSubDomains");

  // Runs ahead of SecurityHeaders and spells the name in lower case, so the replacement has to
  // find the field regardless of case.
  auto earlier = [](http::Context& c) -> boost::asio::awaitable<void> {
    c.SetHeader("x-frame-options", "SAMEORIGIN");
    c.SetHeader("Vary", "Origin");
    co_await c.Next();
  };
  auto replaced = testsupport::Call({earlier, middleware::SecurityHeaders, reached}, {});
  auto want = fixed;
  // Setting a field again removes the old one and appends the new one, so X-Frame-Options moves to
  // its place in the fixed order and only Vary stays in front.
  want.insert(want.begin(), {"Vary", "Origin"});
  EXPECT_EQ(fields(replaced.headers), want);
  EXPECT_EQ(replaced.headers[field::x_frame_options], "DENY");
}

// Two requests in progress on one thread at once: each writes its own two
// lines, once, whichever finishes first, and the buffer one of them leaves
// behind carries nothing into the next request's lines.
TEST(RequestLogger, EachRequestWritesItsOwnLinesOnce) {
  boost::asio::io_context io;
  boost::asio::steady_timer slow(io);
  // The security logger sits inside the request logger, so on the way back it writes its line
  // first. Swapping the two would swap each pair of lines expected below.
  http::HandlerChain chain = {http::RequestLogger, middleware::SecurityLogger,
                              [&slow](http::Context& c) -> boost::asio::awaitable<void> {
                                if (c.Path() == "/slow") {
                                  // The wait suspends /slow so that /fast, though spawned second,
                                  // runs through and finishes first on the same thread.
                                  slow.expires_after(std::chrono::milliseconds(20));
                                  co_await slow.async_wait(boost::asio::use_awaitable);
                                }
                                c.Status(c.Path() == "/slow" ? 202 : 204);
                              }};
  // Path and id are taken by value because the coroutine only runs once io.run() is called, when
  // the arguments of the call are gone. The lambda must stay a named object for the same reason:
  // its coroutines reach the captured chain through it.
  auto request = [&chain](std::string path, std::string id) -> boost::asio::awaitable<void> {
    http::RequestHeader req;
    req.method(http::bhttp::verb::get);
    req.target(path);
    req.set("X-Request-ID", id);
    testsupport::FakeBody body;
    http::Context c(req, path, "127.0.0.1", body);
    c.Bind(&chain, {});
    co_await c.Run();
  };

  testsupport::FdCapture out(STDOUT_FILENO);
  boost::asio::co_spawn(io, request("/slow", "id-slow"), boost::asio::detached);
  boost::asio::co_spawn(io, request("/fast", "id-fast"), boost::asio::detached);
  io.run();
  // A context that has run out of work stays stopped, and a second run() would return at once
  // without this.
  io.restart();
  boost::asio::co_spawn(io, request("/next", "id-next"), boost::asio::detached);
  io.run();
  std::string text = out.Text();

  std::vector<std::string> lines;
  // Cuts the text at each newline; an unfinished last line would be left out.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  // Must be fatal, as the loop below uses the line number as an index into the six expected
  // entries.
  ASSERT_EQ(lines.size(), 6u) << text;
  // One entry a line: the status and how the line ends. Each request takes two entries, the
  // security line ending in its id and the HTTP line in the quoted path.
  const std::pair<const char*, const char*> expected[] = {
      {"204", "/fast | reqID: id-fast"}, {"204", "\"/fast\""},
      {"202", "/slow | reqID: id-slow"}, {"202", "\"/slow\""},
      {"204", "/next | reqID: id-next"}, {"204", "\"/next\""},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(i % 2 == 0 ? "[SECURITY] " : "[HTTP] ")) << lines[i];
    EXPECT_NE(lines[i].find(std::string(" | ") + expected[i].first + " | "), std::string::npos) << lines[i];
    EXPECT_TRUE(lines[i].ends_with(expected[i].second)) << lines[i];
  }
}
