/*
 * Tests the helpers that turn request input into values and errors into answers. Query rules are
 * plain functions from an optional text to an integer, while the body, path and error helpers work
 * on an http::Context built over a fake body. Those that fail return no value and write a JSON
 * error into the context, so the tests check both the result and c.Res(). The ServerError tests
 * also capture standard error to compare what the client is told with what is logged.
 */
#include "controllers/request.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>

#include "support/fake_request.h"
#include "support/fd_capture.h"

namespace {

constexpr auto kMax = std::numeric_limits<int64_t>::max();
constexpr auto kMin = std::numeric_limits<int64_t>::min();

struct Case {
  // nullopt means the parameter is absent and "" means it is present without a value; a rule may
  // answer the two differently.
  std::optional<std::string> in;
  int64_t want;
};

// Overflow is first held at the int64 limits and then meets the rule's own cap, so twenty nines
// end at 100. This rule has no lower bound, which is why the negative overflow stays at kMin.
TEST(QueryIntByRule, UserListLimitParsesLikeADecimalInteger) {
  const Case cases[] = {
      {std::nullopt, 20},  // absent: the default
      {"", 0},             // present but empty
      {"50", 50},
      {"+7", 7},
      {"500", 100},  // held at the cap
      {"-5", -5},    // reaches the database, which refuses it
      {"abc", 0},
      {"12abc", 0},
      {"1.5", 0},
      {" 3", 0},
      {"-", 0},
      {"+-5", 0},
      {"99999999999999999999", 100},
      {"-99999999999999999999", kMin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(controllers::QueryIntByRule(c.in, controllers::kPaging20Max100.limit), c.want)
        << c.in.value_or("<absent>");
  // The offset rule has no such cap, so the same text stops at the int64 maximum.
  EXPECT_EQ(controllers::QueryIntByRule("99999999999999999999", controllers::kPaging20Max100.offset), kMax);
}

// With outsideIsAbsent a value out of range is not pulled to the nearest bound: 101 gives 10, not
// 100, and -3 gives 10, not 1.
TEST(QueryIntByRule, OutsideTheRangeCanMeanTheDefault) {
  // A limit of 1 to 100, anything else 10.
  const controllers::QueryIntRule rule{.absent = 10, .bad = 10, .min = 1, .max = 100, .outsideIsAbsent = true};
  const Case cases[] = {
      {std::nullopt, 10}, {"", 10}, {"x", 10}, {"0", 10}, {"1", 1}, {"100", 100}, {"101", 10}, {"-3", 10},
  };
  for (const auto& c : cases)
    EXPECT_EQ(controllers::QueryIntByRule(c.in, rule), c.want) << c.in.value_or("<absent>");
}

// With overflowIsBad a number too large for int64 takes the bad value, 0, instead of being held at
// the maximum. The second check uses the largest number that still fits and shows that a rule with
// no max set lets it through.
TEST(QueryIntByRule, OverflowCanCountAsNotANumber) {
  const controllers::QueryIntRule offset{.absent = 0, .bad = 0, .min = 0, .outsideIsAbsent = true,
                                         .overflowIsBad = true};
  EXPECT_EQ(controllers::QueryIntByRule("99999999999999999999", offset), 0);
  EXPECT_EQ(controllers::QueryIntByRule("9223372036854775807", offset), std::numeric_limits<int64_t>::max());
}

using testsupport::FakeBody;

struct Named {
  std::string name;
  int64_t size = 0;
};

// The name is required; a missing size leaves the field at its initial 0.
void bindNamed(json::Binder& b, Named& n) { b.Str("name", n.name, true).Int("size", n.size); }

// What one BindBody call left behind. A status of 0 means that no answer was written.
struct Bound {
  std::optional<Named> value;
  unsigned status = 0;
  std::string body;
};

// Runs BindBody once over the given body and gathers both possible outcomes, the bound value and
// the written answer.
Bound bindBody(std::string body, controllers::BodyRule rule) {
  http::RequestHeader req;
  FakeBody reader(std::move(body));
  http::Context c(req, "/api/x", "127.0.0.1", reader);
  Bound out;
  // A coroutine lambda's captures live in the closure, not in the coroutine frame, so run has to
  // stay alive until Await has finished the awaitable.
  auto run = [&](http::Context& ctx) -> boost::asio::awaitable<void> {
    out.value = co_await controllers::BindBody(ctx, bindNamed, rule);
  };
  testsupport::Await(run(c));
  if (c.Written()) {
    out.status = c.Res().status;
    out.body = c.Res().body;
  }
  return out;
}

TEST(BindBody, AnswersTheRoutesRuleOrBinds) {
  auto ok = bindBody(R"({"name":"a","size":3,"other":true})", controllers::kBodyInvalidWithCause);
  ASSERT_TRUE(ok.value);
  EXPECT_EQ(ok.value->name, "a");
  EXPECT_EQ(ok.value->size, 3);
  EXPECT_EQ(ok.status, 0u);  // nothing answered

  // Each row fills either want or prefix. The exact binder text is not pinned where a route passes
  // it on. The last row sends 64 bytes against a limit of 16 and expects 413, not the 400 of a
  // malformed body.
  struct BadCase {
    std::string body;
    controllers::BodyRule rule;
    unsigned status;
    std::string want;  // exact answer body, or "" for prefix-only checks
    std::string prefix;
  } cases[] = {
      {R"({"size":3})", controllers::kBodyInvalid, 400, R"({"error":"invalid request body"})", ""},
      {"not json", controllers::kBodyInvalid, 400, R"({"error":"invalid request body"})", ""},
      {R"({"size":3})", controllers::kBodyInvalidWithCause, 400, "", R"({"error":"invalid request body: )"},
      {R"({"name":"a","size":"3"})", controllers::kBodyCause, 400, "", R"({"error":")"},
      {std::string(64, ' '), controllers::BodyRule{"invalid request body", false, 16}, 413,
       R"({"error":"request body too large"})", ""},
  };
  for (const auto& bc : cases) {
    SCOPED_TRACE(bc.body);
    auto got = bindBody(bc.body, bc.rule);
    EXPECT_FALSE(got.value);
    EXPECT_EQ(got.status, bc.status);
    if (!bc.want.empty()) {
      EXPECT_EQ(got.body, bc.want);
    }
    if (!bc.prefix.empty()) {
      EXPECT_EQ(got.body.rfind(bc.prefix, 0), 0u) << got.body;
      // The 2 accounts for the closing quote and brace after the message, so a longer body proves
      // that some cause text was added.
      EXPECT_GT(got.body.size(), bc.prefix.size() + 2) << "the binder's text follows";
    }
  }
  // The bare binder text carries no prefix of ours.
  EXPECT_EQ(bindBody(R"({"name":"a","size":"3"})", controllers::kBodyCause).body.find("invalid request body"),
            std::string::npos);
}

// RequiredParam hands the value back as given, while UUIDParam also checks its form and lowers its
// letters.
TEST(PathParams, RequiredAndUUIDForms) {
  http::RequestHeader req;
  FakeBody reader;
  http::Context c(req, "/x", "127.0.0.1", reader);
  c.Bind(nullptr, {{"id", "7F1C1F0E-2D1A-4C39-9D59-3F3F0C2B8A11"}, {"bad", "abc"}});
  EXPECT_EQ(controllers::RequiredParam(c, "id", "m"), "7F1C1F0E-2D1A-4C39-9D59-3F3F0C2B8A11");
  EXPECT_EQ(controllers::UUIDParam(c, "id", "m"), "7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a11");
  // Has to come before the failing call below, which writes its answer into this same context.
  EXPECT_FALSE(c.Written());

  EXPECT_EQ(controllers::UUIDParam(c, "bad", "invalid node id"), std::nullopt);
  EXPECT_EQ(c.Res().status, 400u);
  EXPECT_EQ(c.Res().body, R"({"error":"invalid node id"})");

  // A fresh context, because c already holds an answer. Nothing is bound here, so "id" is missing.
  http::Context c2(req, "/x", "127.0.0.1", reader);
  EXPECT_EQ(controllers::RequiredParam(c2, "id", "user ID is required"), std::nullopt);
  EXPECT_EQ(c2.Res().body, R"({"error":"user ID is required"})");
}

// What the handlers write to standard error while the capture lives.
class StderrCapture : public testsupport::FdCapture {
 public:
  StderrCapture() : FdCapture(STDERR_FILENO) {}
};

// Moves on by one character after each match, so overlapping matches count too: "aa" occurs twice
// in "aaa".
size_t count(const std::string& s, std::string_view what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(ServerError, ClientGetsTheRoutesTextAndTheLogGetsTheCauseOnce) {
  http::RequestHeader req;
  req.method(boost::beast::http::verb::get);
  FakeBody reader;
  http::Context c(req, "/api/admin/users", "127.0.0.1", reader);
  // Line breaks in the id and in the cause would split the log entry and let the rest pass for an
  // entry of its own. They must appear as the two characters \n or \r.
  c.values.requestID = "id-1\nforged";
  core::Error cause{"query: connection refused\r\n[SECURITY] fake", {}};

  // The capture has to start before the call that logs, and its text is read after it.
  StderrCapture cap;
  controllers::ServerError(c, 500, "failed to fetch users", cause);
  std::string log = cap.Text();

  EXPECT_EQ(c.Res().status, 500u);
  EXPECT_EQ(c.Res().body, R"({"error":"failed to fetch users"})");
  EXPECT_EQ(count(log, "\n"), 1u) << log;  // one line, outside values escaped
  EXPECT_NE(log.find("request id-1\\nforged: GET /api/admin/users: 500 failed to fetch users: "
                     "query: connection refused\\r\\n[SECURITY] fake"),
            std::string::npos)
      << log;

  // A body that already carries the cause does not repeat it in the log.
  http::Context c2(req, "/api/admin/users/x", "127.0.0.1", reader);
  // The answer text below ends with this cause, so the log would hold it twice if the cause were
  // always appended.
  core::Error cause2{"find user: no rows in result set", {}};
  StderrCapture cap2;
  controllers::ServerError(c2, 500, "failed to delete user: " + cause2.text, cause2);
  std::string log2 = cap2.Text();
  EXPECT_EQ(count(log2, cause2.text), 1u) << log2;
  // No request id was set on c2, and the log shows "-" in its place.
  EXPECT_NE(log2.find("request -: "), std::string::npos) << log2;
}

// Rows are found by the error's identity, not its text: "name x is in use" matches through kTaken.
// The kind then gives the status, for example 404 for NotFound and 409 for Conflict, unless the
// row names one. Wrap adds to the text and keeps the identity, so a wrapped error still finds its
// row.
TEST(AnswerError, TheRoutesTableDecidesTextAndTheKindTheStatus) {
  constexpr std::string_view kGone = "thing gone", kBad = "bad field", kTaken = "name taken",
                             kDenied = "denied", kLocked = "locked", kPlain = "plain";
  // A row holds the identity, the answer text, whether the error's own text is appended, and a
  // status. Leaving out the text passes on the error's text; leaving out the status leaves it to
  // the kind.
  constexpr controllers::ErrorAnswer kTable[] = {
      {kGone, "thing not found"},              // the route's own text
      {kBad, "invalid request body", true},    // its text, then the cause
      {kTaken},                                // the error's own text
      {kDenied, "access denied", false, 401},  // a status of the route's own
      {kLocked, "account locked"},             // answered by kind, whatever else it says
      {kPlain, "plain failure"},               // an unclassified identity is still the server's
  };
  struct Case {
    core::Error e;
    unsigned status;
    std::string body;
  } cases[] = {
      {{"thing gone", kGone, core::ErrorKind::NotFound}, 404, R"({"error":"thing not found"})"},
      {core::Wrap("check: ", {"bad field: port", kBad, core::ErrorKind::Invalid}), 400,
       R"({"error":"invalid request body: check: bad field: port"})"},
      {{"name x is in use", kTaken, core::ErrorKind::Conflict}, 409, R"({"error":"name x is in use"})"},
      {{"[DENIED] no", kDenied, core::ErrorKind::Invalid}, 401, R"({"error":"access denied"})"},
      {{"[LOCKED] until then", kLocked, core::ErrorKind::Forbidden}, 403, R"({"error":"account locked"})"},
      {{"plain", kPlain}, 500, R"({"error":"plain failure"})"},
      // Not in the table: 500 with the route's server text, whatever the kind.
      {{"connection refused", {}, core::ErrorKind::Unavailable}, 500, R"({"error":"lookup failed"})"},
  };
  http::RequestHeader req;
  FakeBody reader;
  for (const auto& tc : cases) {
    http::Context c(req, "/x", "127.0.0.1", reader);
    // Only keeps the logged errors out of the test output; its text is not read.
    StderrCapture quiet;
    controllers::AnswerError(c, tc.e, kTable, "lookup failed");
    EXPECT_EQ(c.Res().status, tc.status) << tc.e.text;
    EXPECT_EQ(c.Res().body, tc.body) << tc.e.text;
  }

  // Without a server text the 500 carries the error's own text.
  http::Context c(req, "/x", "127.0.0.1", reader);
  StderrCapture quiet;
  controllers::AnswerError(c, core::Error{"query: timeout"}, kTable);
  EXPECT_EQ(c.Res().body, R"({"error":"query: timeout"})");
}

}  // namespace
