#pragma once
// The request helpers every controller uses, so that a rule stated once for
// the routes reads the same in each handler: binding a JSON body, required
// and UUID path parameters, the paging rule of a route, list answers, the
// answer to a service error and 5xx answers whose cause goes to the log.
//
// Each helper that can fail answers the request itself and returns nothing,
// so a handler reads:
//
//   auto req = co_await BindBody(c, bindCreateSite, kBodyInvalidWithCause);
//   if (!req) co_return;
//   auto id = UUIDParam(c, "id", "invalid site id");
//   if (!id) co_return;
//   auto site = co_await sites_.CreateSite(std::move(*req));
//   if (!site) co_return ServerError(c, 500, "failed to create site: " + site.error().text, site.error());
//   DataRecord(c, 201, *site);

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "controllers/identity.h"
#include "core/error.h"
#include "core/json_binder.h"
#include "http/binder.h"
#include "http/context.h"
#include "http/server_error.h"
#include "models/site.h"

namespace services {
class SiteService;
}

namespace controllers {

// ---- JSON bodies ----

// How a route answers a body that cannot be read or bound: 400 with
// `message`, followed by ": " and the binder's text when `withCause` (the
// bare binder text when `message` is empty). A body over `limit` is always
// 413 {"error": "request body too large"}.
struct BodyRule {
  std::string_view message;
  bool withCause = true;
  size_t limit = http::kDefaultBodyLimit;
};
// 400 {"error": <binder text>} (sign-in, node registration).
inline constexpr BodyRule kBodyCause{"", true};
// 400 {"error": "invalid request body"} (user creation, backups).
inline constexpr BodyRule kBodyInvalid{"invalid request body", false};
// 400 {"error": "invalid request body: <binder text>"} (most routes).
inline constexpr BodyRule kBodyInvalidWithCause{"invalid request body", true};

// The binder of a request record: states the record's keys and their
// presence and range rules. A plain function, never a lambda: g++ 12
// destroys a lambda temporary inside a co_await expression twice.
template <class T>
using BindFn = void (*)(json::Binder& b, T& out);

// The text of a 400 answer by the rule.
std::string BadBodyMessage(const BodyRule& rule, std::string_view cause);

// Reads the body as a JSON object and binds it into T. On failure answers
// (413 or 400 by the rule) and returns nullopt.
template <class T>
boost::asio::awaitable<std::optional<T>> BindBody(http::Context& c, BindFn<T> bind,
                                                  BodyRule rule = kBodyInvalidWithCause) {
  auto body = co_await http::ReadJsonObject(c, rule.limit);
  if (!body) {
    if (!http::AnswerTooLarge(c, body.error())) c.Error(400, BadBodyMessage(rule, body.error().text));
    co_return std::nullopt;
  }
  T out{};
  json::Binder b(*body);
  bind(b, out);
  if (auto st = b.Result(); !st) {
    c.Error(400, BadBodyMessage(rule, st.error().text));
    co_return std::nullopt;
  }
  co_return std::optional<T>(std::move(out));
}

// ---- path parameters ----

// The path parameter `name`; when it is empty, answers 400 {"error":
// message} and returns nullopt.
std::optional<std::string> RequiredParam(http::Context& c, std::string_view name, std::string_view message);
// The path parameter as a canonical UUID (the forms core::CanonicalUUID
// accepts); otherwise answers 400 {"error": message} and returns nullopt.
std::optional<std::string> UUIDParam(http::Context& c, std::string_view name, std::string_view message);

// ---- paging ----

// How one query parameter of paging is read. A value that is a decimal
// integer (sign allowed; beyond 64 bits held at the nearer end) is kept
// when it lies in [min, max]; outside it becomes the nearer bound, or
// `absent` when `outsideIsAbsent`. A value that is not a decimal integer
// (empty included) becomes `bad`.
struct QueryIntRule {
  int64_t absent = 0;
  int64_t bad = 0;
  int64_t min = std::numeric_limits<int64_t>::min();
  int64_t max = std::numeric_limits<int64_t>::max();
  bool outsideIsAbsent = false;
  // A number beyond the 64-bit range is "bad" (as a parse failure) instead
  // of being held at the nearest bound.
  bool overflowIsBad = false;
};

struct PageRule {
  QueryIntRule limit;
  QueryIntRule offset;
};

struct Page {
  int64_t limit = 0;
  int64_t offset = 0;
};

// Users and sites: limit 20 by default and at most 100, offset 0; a value
// that is not a decimal integer counts as 0; no lower bound (a negative
// value reaches the database, which refuses it).
inline constexpr PageRule kPaging20Max100{{.absent = 20, .bad = 0, .max = 100}, {.absent = 0, .bad = 0}};

// The rule applied to one optional query value.
int64_t QueryIntByRule(const std::optional<std::string>& value, const QueryIntRule& rule);
// "limit" and "offset" of the request by the route's rule.
Page ReadPage(const http::Context& c, const PageRule& rule);

// ---- sites ----

// Which site a route reaches is decided one of two ways, each in one place:
//
// - by route group (SiteInScope): a route of the user group ("/api/sites/...")
//   reaches the caller's own live sites only, its twin in the admin group
//   ("/api/admin/sites/...") any live site; sites, site databases and
//   certificates;
// - by role (AccessibleSite): a route that exists once for every signed-in
//   caller (files, backups) lets the role decide.

// The route group's reach.
enum class SiteScope {
  Own,  // user group: the caller's own sites
  Any,  // admin group: every site
};

// The live site `siteID` within the scope: for Own the caller (identity(),
// 401 when absent) must own it. A site that is missing, deleted or another
// user's answers 404 {"error": "site not found"}; then nullopt comes back.
boost::asio::awaitable<std::optional<models::SiteResponse>> SiteInScope(http::Context& c,
                                                                       services::SiteService& sites,
                                                                       SiteScope scope, std::string siteID);

// The accessible-site rule for the caller (identity() of the request): the
// role exactly "system_admin" reaches any live site, every other role only
// its own. The lookup's error (the no-rows error for a missing or foreign
// site, PostgreSQL's for an id that is not a UUID) comes back unchanged;
// the route decides its answer. Services apply the same rule through
// SiteService::GetAccessibleSite.
boost::asio::awaitable<core::Result<models::SiteResponse>> AccessibleSite(services::SiteService& sites,
                                                                         const Identity& caller,
                                                                         std::string siteID);

// ---- answers ----

enum class EmptyList { Array, Null };

// A first guess at a record's text, so that an answer body is reserved once
// in the common case; a longer answer only grows the buffer.
inline constexpr size_t kRecordSizeHint = 640;

// The records as a JSON array in their order, each through its WriteJson;
// an empty list is [] or null as the route answers it.
template <class T>
void WriteList(json::Writer& w, const std::vector<T>& items, EmptyList empty) {
  if (items.empty() && empty == EmptyList::Null) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& item : items) w.Record(item);
  w.EndArray();
}

// 200 {"data": [records]}, written straight into the answer body.
template <class T>
void DataList(http::Context& c, const std::vector<T>& items, EmptyList empty = EmptyList::Array) {
  c.JsonWith(200, 16 + items.size() * kRecordSizeHint, [&](json::Writer& w) {
    w.BeginObject().Key("data");
    WriteList(w, items, empty);
    w.EndObject();
  });
}

// 200 [records]: the few routes that answer the bare list.
template <class T>
void BareList(http::Context& c, const std::vector<T>& items, EmptyList empty = EmptyList::Array) {
  c.JsonWith(200, 8 + items.size() * kRecordSizeHint,
             [&](json::Writer& w) { WriteList(w, items, empty); });
}

// status {"data": record} (then "message": text when given), written by the
// record's WriteJson.
template <class T>
void DataRecord(http::Context& c, unsigned status, const T& record, std::string_view text = {}) {
  c.JsonWith(status, kRecordSizeHint, [&](json::Writer& w) {
    w.BeginObject().Key("data").Record(record);
    if (!text.empty()) w.Field("message", text);
    w.EndObject();
  });
}

// ---- service errors ----

// The status of an error of this kind when a route answers it as the
// caller's (NotFound 404, Invalid 400, Conflict 409, Forbidden 403,
// Unavailable 503, Internal 500).
int StatusOf(core::ErrorKind kind);

// One line of a route's answer to a known error: the error whose identity is
// `id` is answered {"error": text} with the route's text; an empty `text` is
// the error's own text, and `withCause` puts ": " and the error's own text
// after it. The status is the error kind's unless the line names one.
struct ErrorAnswer {
  std::string_view id;
  std::string_view text = {};
  bool withCause = false;
  int status = 0;
};

// Answers a service error by the route's table: the first line whose
// identity the error carries, else 500 through ServerError with
// `serverText` (the error's own text when empty). Each controller keeps its
// table beside its routes:
//
//   constexpr ErrorAnswer kBackupErrors[] = {{services::kErrBackupNotFound, "backup not found"}};
//   if (!backup) co_return AnswerError(c, backup.error(), kBackupErrors);
void AnswerError(http::Context& c, const core::Error& e, std::span<const ErrorAnswer> known,
                 std::string_view serverText = {});

// A 5xx answer: the client gets `status` {"error": message} as the route
// states it; the cause goes to the server's log once, with the request id,
// the method and the path, so that an operator can find it:
//   "request 1734356400-AbCdEfGh: GET /api/admin/users: failed to fetch users: <cause>"
// Outside values (request id, path, cause text) are escaped. No secret may
// be part of `cause`: error texts carry none.
using http::ServerError;

}  // namespace controllers
