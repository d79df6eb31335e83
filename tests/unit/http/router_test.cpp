/*
 * Exercises http::Router: which route a path selects, in which order the steps of a chain run,
 * which registrations are refused, and how paths and queries are decoded. Routes are added through
 * groups obtained from Root() and Sub(), and global steps through Use(), which has to come before
 * the routes. The matching test asks Find directly, while the order test runs whole requests with
 * testsupport::Call and records what each step does.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/fake_request.h"

namespace {

// A handler that records which route ran, so a match can be identified.
http::Handler tag(std::string name, std::string* out) {
  // The coroutine reads its captures through the lambda object, so the handler must outlive the
  // awaitable it returns. The string behind out must live as long as the router can call it.
  return [name, out](http::Context&) -> boost::asio::awaitable<void> {
    *out = name;
    co_return;
  };
}

}  // namespace

TEST(Router, MatchesStaticBeforeParameterAndExtractsParams) {
  http::Router r;
  std::string hit;
  auto api = r.Root().Sub("/api");
  api.GET("/sites/:id", tag("site", &hit));
  api.GET("/sites/:id/backups/:backup_id", tag("backup", &hit));
  // Registered after "/sites/:id" and still expected to win for "/api/sites/stats": a fixed
  // segment goes before a parameter, whatever the order of registration.
  api.GET("/sites/stats", tag("stats", &hit));
  api.DELETE("/sites/:id", tag("delete", &hit));

  struct Case {
    http::bhttp::verb method;
    const char* path;
    size_t chainSize;  // 1: matched route; 1: not found (the 404 handler) — compared by params
    std::vector<std::pair<std::string, std::string>> params;
    bool found;
  } cases[] = {
      {http::bhttp::verb::get, "/api/sites/abc", 1, {{"id", "abc"}}, true},
      {http::bhttp::verb::get, "/api/sites/stats", 1, {}, true},
      {http::bhttp::verb::get, "/api/sites/a/backups/b", 1, {{"id", "a"}, {"backup_id", "b"}}, true},
      {http::bhttp::verb::delete_, "/api/sites/x", 1, {{"id", "x"}}, true},
      {http::bhttp::verb::put, "/api/sites/x", 1, {}, false},    // method does not match
      {http::bhttp::verb::get, "/api/sites/", 1, {}, false},     // empty segment is no parameter
      {http::bhttp::verb::get, "/api/sites/x/", 1, {}, false},   // no trailing-slash twin
      {http::bhttp::verb::get, "/api/site", 1, {}, false},
      {http::bhttp::verb::get, "api/sites/x", 1, {}, false},
  };
  // A miss yields the chain of the not-found answer, not a null pointer. Its address, taken from a
  // path that surely has no route, is what tells hits from misses below.
  const http::HandlerChain* notFound = r.Find(http::bhttp::verb::get, "/nowhere").chain;
  for (const auto& c : cases) {
    auto m = r.Find(c.method, c.path);
    ASSERT_NE(m.chain, nullptr) << c.path;
    EXPECT_EQ(m.chain != notFound, c.found) << c.path;
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& [k, v] : m.params) got.emplace_back(std::string(k), v);
    EXPECT_EQ(got, c.params) << c.path;
  }
}

TEST(Router, ChainRunsGlobalMiddlewareThenGroupGuardsThenHandler) {
  http::Router r;
  std::vector<std::string> order;
  // A step that notes when it starts and, around the rest of the chain,
  // when the rest has finished.
  auto step = [&order](std::string name) -> http::Handler {
    // The name is captured by value because the parameter of step is gone once the handler has
    // been returned; order outlives the routers' calls and is shared by reference.
    return [&order, name](http::Context& c) -> boost::asio::awaitable<void> {
      order.push_back(name);
      // Next completes when the rest of the chain has finished, so the "/" entries appear in
      // reverse order, innermost first.
      co_await c.Next();
      order.push_back("/" + name);
    };
  };
  auto handler = [&order](http::Context& c) -> boost::asio::awaitable<void> {
    order.push_back("handler");
    c.Status(204);
    co_return;
  };
  r.Use(step("global-1"));
  r.Use(step("global-2"));
  auto api = r.Root().Sub("/api", {step("guard")});
  // A nested group inherits the guards of its parent and puts its own after them, so "/x" passes
  // guard and then admin-guard, while "/y" passes guard alone.
  api.Sub("/admin", {step("admin-guard")}).GET("/x", handler);
  api.GET("/y", handler);

  auto nested = testsupport::Call(r, {.path = "/api/admin/x"});
  EXPECT_EQ(nested.status, 204u);
  EXPECT_EQ(order, (std::vector<std::string>{"global-1", "global-2", "guard", "admin-guard", "handler",
                                             "/admin-guard", "/guard", "/global-2", "/global-1"}));

  order.clear();
  testsupport::Call(r, {.path = "/api/y"});
  EXPECT_EQ(order, (std::vector<std::string>{"global-1", "global-2", "guard", "handler", "/guard",
                                             "/global-2", "/global-1"}));

  // No route: the global steps still run, then the not-found answer; no guard.
  order.clear();
  auto miss = testsupport::Call(r, {.path = "/api/z"});
  EXPECT_EQ(miss.status, 404u);
  EXPECT_EQ(order, (std::vector<std::string>{"global-1", "global-2", "/global-2", "/global-1"}));

  // A step that answers without calling Next ends the chain there.
  http::Router gated;
  order.clear();
  gated.Use(step("global"));
  gated.Use([&order](http::Context& c) -> boost::asio::awaitable<void> {
    order.push_back("gate");
    c.AbortWithError(403, "closed");
    co_return;
  });
  gated.Root().Sub("/api", {step("guard")}).GET("/x", handler);
  auto closed = testsupport::Call(gated, {.path = "/api/x"});
  EXPECT_EQ(closed.status, 403u);
  // The outer step still gets its turn after the gate returns, hence "/global". Neither guard nor
  // handler appears, because the gate did not call Next.
  EXPECT_EQ(order, (std::vector<std::string>{"global", "gate", "/global"}));
}

TEST(Router, RefusesConflictingRegistrations) {
  http::Router r;
  std::string hit;
  r.Root().GET("/a/:id", tag("a", &hit));
  EXPECT_THROW(r.Root().GET("/a/:id", tag("b", &hit)), std::logic_error);
  // Two names for the parameter in the same position conflict even though this path is longer and
  // would not match the same requests.
  EXPECT_THROW(r.Root().GET("/a/:other/x", tag("c", &hit)), std::logic_error);
  // A global step is refused once a route exists.
  EXPECT_THROW(r.Use(tag("late", &hit)), std::logic_error);
}

TEST(PathCoding, DecodesPathAndQueryEscapes) {
  // A broken escape such as "%zz" is kept as it stands, and "+" remains a plus in a path; only in
  // a query does it mean a space.
  EXPECT_EQ(http::DecodePath("/a%20b/c%2Fd/%zz/+"), "/a b/c/d/%zz/+");
  EXPECT_EQ(http::QueryUnescape("a+b%3D"), "a b=");
  // The letter é is two bytes in UTF-8, and each byte gets its own escape.
  EXPECT_EQ(http::QueryEscape("a b/=é"), "a+b%2F%3D%C3%A9");
}
