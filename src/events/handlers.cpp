/*
 * Holds the handlers that turn one event into log lines, a WebSocket broadcast, a Redis cache
 * entry with channel messages, or a row in traffic_metrics. They read the payload through
 * payloadValue, which makes a missing key look like null, so malformed events mostly lead to
 * shorter logs or zero counters instead of errors. Redis commands in the event path and row
 * inserts run under one shared time limit. Database rows take a longer path: Handle builds the
 * record and starts a detached insert, a failure that may pass puts the row into a bounded
 * in-memory line, and a retry task empties that line oldest first.
 */
#include "events/handlers.h"

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "core/json.h"
#include "core/log.h"

namespace events {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Races the operation against the deadline; nullopt when the deadline won.
template <class T>
asio::awaitable<std::optional<T>> withTimeout(asio::awaitable<T> op, core::Duration d) {
  // The || operator cancels the losing side and waits for it to finish before it returns. What the
  // operation refers to therefore needs to live only until this call ends, but an operation that
  // is slow to react to cancellation also delays the return past d.
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// The text names the limit by hand, so it has to change together with kHandlerTimeout. The error
// carries no kind; insertRow adds one where the kind decides about a retry.
core::Error timeoutError() { return core::Error{"timeout: no answer within 5s", {}}; }

// The value of a payload key, or null.
const boost::json::value& payloadValue(const Event& e, std::string_view key) {
  // Static because the function returns a reference: the null must outlive the call. Any other
  // result points into the event's payload and is valid only as long as the event.
  static const boost::json::value kNull;
  if (!e.Payload) return kNull;
  auto it = e.Payload->find(key);
  return it == e.Payload->end() ? kNull : it->value();
}

// A value as fmt's "%v" would show it: text as it is, anything else as JSON.
std::string plain(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // Absent keys arrive here as null too, so an event without a state is logged as state=<nil>.
  if (v.is_null()) return "<nil>";
  return json::Serialize(v);
}

core::Status cannotHandle(const Event& e) {
  return core::Failf("cannot handle event type: {}", logx::Escaped(e.Type));
}

}  // namespace

int64_t ClampToInt64(const boost::json::value& number) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (number.is_int64()) return number.get_int64();
  if (number.is_uint64()) {
    uint64_t u = number.get_uint64();
    // Compared as unsigned, since casting first would turn a value above the int64 maximum into a
    // negative one.
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (!number.is_double()) return 0;
  double d = number.get_double();
  // NaN fails both range comparisons below and would reach the cast, whose result is undefined for
  // it.
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; everything at or above it is out of range.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(std::trunc(d));
}

// --- the four logging workers -----------------------------------------------

asio::awaitable<core::Status> TrafficMetricsWorker::Handle(const Event& e) {
  if (e.Type != "traffic:metrics") co_return cannotHandle(e);
  logx::Printf("[{}] Processing event: id={} node={}", Name(), e.ID, e.NodeID);
  const auto& metrics = payloadValue(e, "metrics");
  // Only the object form is logged; BuildMetricRecord also accepts a list, which passes here
  // without a second log line.
  if (metrics.is_object()) logx::Printf("[{}] Metrics: {}", Name(), plain(metrics));
  co_return core::Status{};
}

asio::awaitable<core::Status> SystemStateWorker::Handle(const Event& e) {
  if (!CanHandle(e.Type)) co_return cannotHandle(e);
  const auto& state = payloadValue(e, "state");
  logx::Printf("[{}] Processing event: id={} node={} state={}", Name(), e.ID, e.NodeID,
               plain(state));
  if (state.is_string())
    logx::Printf("[{}] Node {} changed state to: {}", Name(), e.NodeID, plain(state));
  co_return core::Status{};
}

asio::awaitable<core::Status> AlertWorker::Handle(const Event& e) {
  if (!CanHandle(e.Type)) co_return cannotHandle(e);
  logx::Printf("[{}] Processing event: id={} level={}", Name(), e.ID, plain(payloadValue(e, "level")));
  const auto& title = payloadValue(e, "title");
  const auto& message = payloadValue(e, "message");
  // The summary line needs both texts; with either one missing, the alert leaves just the line
  // above and still counts as handled.
  if (title.is_string() && message.is_string())
    logx::Printf("[{}] Alert - {}: {}", Name(), plain(title), plain(message));
  co_return core::Status{};
}

asio::awaitable<core::Status> ServerEventWorker::Handle(const Event& e) {
  if (!CanHandle(e.Type)) co_return cannotHandle(e);
  const std::string& node = e.NodeID;
  logx::Printf("[{}] Processing event: id={} node={} type={}", Name(), e.ID, node, e.Type);
  // Every accepted type other than server:online is logged as OFFLINE, so a further type let in by
  // CanHandle needs its own branch here.
  if (e.Type == "server:online") {
    logx::Printf("[{}] Server {} is now ONLINE", Name(), node);
  } else {
    logx::Printf("[{}] Server {} is now OFFLINE", Name(), node);
  }
  co_return core::Status{};
}

// --- WebSocket --------------------------------------------------------------

asio::awaitable<core::Status> WebSocketBroadcaster::Handle(const Event& e) {
  // A missing hub fails each event rather than dropping it silently, so the caller sees the error.
  if (hub_ == nullptr) co_return core::Fail("websocket hub not configured");
  logx::Printf("[{}] Broadcasting event: id={} type={}", Name(), e.ID, e.Type);
  hub_->BroadcastEvent(e.Type, e.ID, e.NodeID, e.Timestamp, PayloadJson(e));
  co_return core::Status{};
}

// --- Redis cache and channels -----------------------------------------------

std::string RedisCacheWriter::CacheKey(std::string_view type, std::string_view nodeID) {
  // Type "system:metrics" with node "n1" gives "cache:system:metrics:n1"; without a node the key
  // ends after the type. No event id is part of it, so each new event replaces the previous one of
  // the same type and node.
  std::string key = "cache:" + std::string(type);
  if (!nodeID.empty()) {
    key += ':';
    key += nodeID;
  }
  return key;
}

// Stores the event first and announces it second. A failed SET ends the call with an error and
// nothing is published; a failed PUBLISH is only logged, because the cache entry already exists.
asio::awaitable<core::Status> RedisCacheWriter::Handle(const Event& e) {
  if (!client_) co_return core::Fail("redis client not configured");
  logx::Printf("[{}] Caching event: id={} type={} node={}", Name(), e.ID, e.Type,
               e.NodeID);
  if (e.Type.empty()) co_return core::Status{};

  std::string key = CacheKey(e.Type, e.NodeID);
  std::string data = Marshal(e);
  // EX takes whole seconds, so a fraction is cut off; a lifetime under one second would become 0,
  // which Redis refuses.
  std::string ttl = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl_).count());
  auto set = co_await withTimeout(client_->Command("SET", key, data, "EX", ttl), kHandlerTimeout);
  // Two layers of failure: an empty optional means the deadline won, an empty result inside it
  // means the command itself failed.
  if (!set) co_return core::FailWrap("cache event: ", timeoutError());
  if (!*set) co_return core::FailWrap("cache event: ", set->error());

  // The channel messages carry the envelope serialised anew.
  std::string message = Marshal(e);
  std::string channel = "event:" + e.Type;
  auto pub = co_await withTimeout(client_->Command("PUBLISH", channel, message), kHandlerTimeout);
  if (!pub || !*pub)
    logx::Printf("[{}] Error publishing event: {}", Name(), pub ? pub->error().text : timeoutError().text);
  // Events of a node go out twice, for example on "event:alert:new" and "event:alert:new:n1", so a
  // subscriber can follow a whole type or a single node.
  if (!e.NodeID.empty()) {
    std::string nodeChannel = channel + ":" + e.NodeID;
    auto nodePub = co_await withTimeout(client_->Command("PUBLISH", nodeChannel, message), kHandlerTimeout);
    if (!nodePub || !*nodePub)
      logx::Printf("[{}] Error publishing to node channel: {}", Name(),
                   nodePub ? nodePub->error().text : timeoutError().text);
  }
  co_return core::Status{};
}

asio::awaitable<core::Result<Event>> RedisCacheWriter::GetCachedEvent(EventType type, std::string nodeID) {
  std::string key = CacheKey(type, nodeID);
  auto r = co_await client_->Command("GET", key);
  if (!r) co_return core::FailWrap("get cache: ", r.error());
  // An expired entry and one that was never written look the same here: both give a nil reply.
  if (r->IsNil()) co_return core::Fail("event not found in cache");
  auto ev = Unmarshal(r->str);
  if (!ev) co_return core::FailWrap("unmarshal event: ", ev.error());
  co_return std::move(*ev);
}

// The pattern applies behind the "cache:" prefix, so "alert:*" matches "cache:alert:*" and keys
// outside the prefix stay untouched. A failed scan ends the call, with the keys deleted so far
// gone; a failed delete is logged and the loop goes on.
asio::awaitable<core::Status> RedisCacheWriter::ClearCache(std::string pattern) {
  std::string match = pattern.empty() ? "cache:*" : "cache:" + pattern;
  // SCAN uses "0" both to begin and to report the end, which is why the loop tests the cursor only
  // after the first round. A round may return no keys and still not be the last.
  std::string cursor = "0";
  do {
    auto r = co_await client_->Command("SCAN", cursor, "MATCH", match, "COUNT", "100");
    if (!r) co_return std::unexpected(r.error());
    // A SCAN reply is a pair: the next cursor, then the list of keys.
    if (r->elements.size() != 2) co_return core::Fail("scan: unexpected reply");
    cursor = r->elements[0].str;
    for (const auto& k : r->elements[1].elements) {
      std::string name = k.str;
      if (auto del = co_await client_->Command("DEL", name); !del)
        logx::Printf("[{}] Error deleting cache key: {}", Name(), del.error().text);
    }
  } while (cursor != "0");
  co_return core::Status{};
}

// --- traffic rows -----------------------------------------------------------

MetricRecord BuildMetricRecord(const Event& e) {
  // The payload's metrics come in two shapes: a list of id/value objects, or one object with a key
  // per counter. Anything else leaves the counters as MetricRecord initialises them, and the row
  // is still built.
  MetricRecord rec;
  rec.ServerNodeID = e.NodeID;
  rec.MetricTime = e.Timestamp;
  if (e.Metadata) rec.Metadata = *e.Metadata;

  const auto& metrics = payloadValue(e, "metrics");
  auto isList = [&] {
    if (!metrics.is_array()) return false;
    // One item that is neither object nor null, such as a bare 5, disqualifies the whole list; an
    // array then fails the object test below as well, so none of its values are used.
    for (const auto& item : metrics.get_array())
      if (!item.is_object() && !item.is_null()) return false;
    return true;
  };
  if (isList()) {
    for (const auto& item : metrics.get_array()) {
      if (!item.is_object()) continue;
      const auto& o = item.get_object();
      auto id = o.find("id");
      auto value = o.find("value");
      // Incomplete items are skipped one by one. From {"id":"traffic","value":12.7} the record
      // gets 12 requests; when an id appears twice, the later value wins.
      if (id == o.end() || !id->value().is_string() || id->value().get_string().empty()) continue;
      if (value == o.end() || !value->value().is_number()) continue;
      std::string_view name = id->value().get_string();
      const auto& v = value->value();
      if (name == "traffic") {
        rec.TotalRequests = ClampToInt64(v);
      } else if (name == "bandwidth") {
        rec.TotalBandwidth = ClampToInt64(v);
      } else if (name == "unique_visitors") {
        rec.UniqueVisitors = ClampToInt64(v);
      } else if (name == "error_rate") {
        // The error rate has no column, so it travels in the metadata, unclamped, and replaces an
        // error_rate the event's own metadata may hold.
        rec.Metadata["error_rate"] = v;
      }
    }
  } else if (metrics.is_object()) {
    for (const auto& kv : metrics.get_object()) {
      const auto& v = kv.value();
      // Skips text such as "12" as well: numbers in quotes are not converted.
      if (!v.is_number()) continue;
      std::string_view k = kv.key();
      if (k == "status_2xx") rec.Status2xx = ClampToInt64(v);
      else if (k == "status_3xx") rec.Status3xx = ClampToInt64(v);
      else if (k == "status_4xx") rec.Status4xx = ClampToInt64(v);
      else if (k == "status_5xx") rec.Status5xx = ClampToInt64(v);
      else if (k == "total_requests") rec.TotalRequests = ClampToInt64(v);
      else if (k == "total_bandwidth") rec.TotalBandwidth = ClampToInt64(v);
      else if (k == "unique_visitors") rec.UniqueVisitors = ClampToInt64(v);
      else if (k == "avg_response_time") rec.AvgResponseTime = v.to_number<double>();
      else if (k == "max_response_time") rec.MaxResponseTime = v.to_number<double>();
    }
  }
  rec.CreatedAt = core::Time::Now();
  rec.UpdatedAt = core::Time::Now();
  return rec;
}

namespace {

// The 15 columns of one row, under the handlers' 5-second limit.
asio::awaitable<core::Status> insertRow(db::Pool& pool, const MetricRecord& rec) {
  // Both this value and rec must stay alive until the insert ends, which the co_await below
  // ensures for the local one; rec is the caller's to keep.
  boost::json::value metadata = json::SortedKeys(rec.Metadata);
  auto res = co_await withTimeout(
      pool.Exec("INSERT INTO traffic_metrics (server_node_id, metric_time, total_requests, total_bandwidth, "
                "status_2xx, status_3xx, status_4xx, status_5xx, unique_visitors, avg_response_time, "
                "max_response_time, is_realtime, metadata, created_at, updated_at) "
                "VALUES ($1::uuid, $2::timestamptz, $3::bigint, $4::bigint, $5::bigint, $6::bigint, $7::bigint, "
                "$8::bigint, $9::bigint, $10::double precision, $11::double precision, $12::boolean, "
                "$13::jsonb, $14::timestamptz, $15::timestamptz)",
                rec.ServerNodeID, rec.MetricTime, rec.TotalRequests, rec.TotalBandwidth, rec.Status2xx, rec.Status3xx,
                rec.Status4xx, rec.Status5xx, rec.UniqueVisitors, rec.AvgResponseTime, rec.MaxResponseTime,
                rec.IsRealtime, metadata, rec.CreatedAt, rec.UpdatedAt),
      kHandlerTimeout);
  // Marked Unavailable so that worthRetrying treats a timeout like an unreachable database.
  if (!res) co_return std::unexpected(core::Error{timeoutError().text, {}, core::ErrorKind::Unavailable});
  if (!*res) co_return std::unexpected(res->error());
  co_return core::Status{};
}

// Whether a failed insert may work later: the database was unreachable, too
// busy or too slow. A row it refused for its content would fail again.
bool worthRetrying(const core::Error& e) {
  // SQLSTATE class 53 means insufficient resources, for example 53300, too many connections. A
  // constraint violation such as 23505 is not retried.
  return e.kind == core::ErrorKind::Unavailable || e.sqlState.starts_with("53");
}

}  // namespace

// The line of rows that wait for the database, shared by the writer, its insert tasks and the
// retry task, so it lives until the last of them is done. The mutex guards rows, nextSeq and
// retrying; opts is set by the writer's constructor and only read afterwards, which is why it is
// read without the lock.
struct HeldTrafficRows {
  struct Row {
    // Tells rows apart after the lock was released. With room for three rows 7, 8 and 9, a new row
    // 10 pushes out 7 while 7 is being inserted; the front is then 8, and the retry task must not
    // remove it.
    uint64_t seq;
    MetricRecord rec;
  };
  DatabaseWriterOptions opts;
  std::mutex mu;
  std::deque<Row> rows;
  uint64_t nextSeq = 0;
  bool retrying = false;  // a retry task runs; new rows go behind the held ones

  // Holds the row; returns whether the caller must start the retry task.
  bool hold(MetricRecord rec, std::string_view name) {
    std::lock_guard lock(mu);
    if (rows.size() >= opts.pendingMax) {
      // Zero turns holding off. This test must come before front(), which is undefined on an empty
      // deque.
      if (opts.pendingMax == 0) return false;
      const auto& oldest = rows.front().rec;
      logx::Printf("[{}] Held traffic rows full ({}): dropping the oldest, node={} time={}", name, opts.pendingMax,
                   oldest.ServerNodeID, core::FormatRFC3339(oldest.MetricTime));
      rows.pop_front();
    }
    rows.push_back(Row{nextSeq++, std::move(rec)});
    // A retry task that is already running will reach the new row by itself.
    if (retrying) return false;
    retrying = true;
    return true;
  }

  // Whether the row must wait behind held ones (a retry task runs).
  bool queueBehind(MetricRecord& rec, std::string_view name) {
    {
      std::lock_guard lock(mu);
      if (!retrying) return false;
    }
    (void)hold(std::move(rec), name);
    // True also means that rec has been moved from, so the caller must not use it again.
    return true;
  }
};

namespace {

// Inserts the held rows oldest first; while the database is away, waits
// with a growing pause. Ends when nothing is held any more.
asio::awaitable<void> retryHeld(std::shared_ptr<HeldTrafficRows> held, std::shared_ptr<db::Pool> pool,
                                std::string name) {
  // The outer loop sleeps, the inner one inserts until the line is empty or the database fails
  // again. With retryMin 1 s and retryMax 5 s, repeated failures give pauses of 1, 2, 4, 5 and 5
  // s.
  core::Duration pause = held->opts.retryMin;
  size_t stored = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    for (;;) {
      uint64_t seq;
      MetricRecord rec;
      size_t left;
      {
        std::lock_guard lock(held->mu);
        // The emptiness test and the clearing of the flag share one lock, so hold() either adds
        // its row in time to be seen here or finds the flag cleared and asks for a new task.
        if (held->rows.empty()) {
          held->retrying = false;
          if (stored > 0) logx::Printf("[{}] Stored {} held traffic rows", name, stored);
          co_return;
        }
        seq = held->rows.front().seq;
        // Copied, not moved: the row stays at the front during the insert and keeps its place if
        // that fails.
        rec = held->rows.front().rec;
        left = held->rows.size();
      }
      // Runs without the mutex, which would otherwise block other threads for the whole insert and
      // might be released on a different thread after the co_await.
      auto st = co_await insertRow(*pool, rec);
      if (!st && worthRetrying(st.error())) {
        logx::Printf("[{}] Error inserting held record: {} ({} held)", name, st.error().text, left);
        pause = std::min(pause * 2, held->opts.retryMax);
        break;
      }
      // A row refused for its content is logged and then removed like a stored one; kept at the
      // front, it would block all rows behind it.
      if (!st) {
        logx::Printf("[{}] Error inserting record: {}", name, st.error().text);
      } else {
        logx::Printf("[{}] Successfully inserted record for node={}", name, rec.ServerNodeID);
        ++stored;
      }
      // The database has answered, even if with a refusal, so the next outage starts again from
      // the shortest pause.
      pause = held->opts.retryMin;
      std::lock_guard lock(held->mu);
      // A full line may have dropped this row while it was being inserted.
      if (!held->rows.empty() && held->rows.front().seq == seq) held->rows.pop_front();
    }
  }
}

void spawnRetry(const std::shared_ptr<HeldTrafficRows>& held, std::shared_ptr<db::Pool> pool, std::string name,
                asio::any_io_executor ex) {
  asio::co_spawn(ex, retryHeld(held, std::move(pool), std::move(name)), [held](std::exception_ptr ep) {
    // After a normal end the task has cleared the flag itself, and a new task may already have set
    // it again; clearing it here too would let two tasks run at once.
    if (!ep) return;
    {
      std::lock_guard lock(held->mu);
      // After an exception the rows remain held, and the next call of hold() can start a new task
      // for them.
      held->retrying = false;
    }
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& ex) {
      logx::Printf("[DatabaseWriter] Retry of held records stopped: {}", ex.what());
    }
  });
}

// Takes everything by value because it runs detached: the event and the Handle call it came from
// may be gone before the insert ends.
asio::awaitable<void> insertRecord(std::shared_ptr<db::Pool> pool, MetricRecord rec, std::string name,
                                   std::shared_ptr<HeldTrafficRows> held) {
  if (!pool) {
    logx::Printf("[{}] Pool became nil during insert, skipping record", name);
    co_return;
  }
  // While held rows wait, the database is known to be away: the row goes
  // behind them instead of spending a connection attempt.
  if (held->queueBehind(rec, name)) co_return;
  auto st = co_await insertRow(*pool, rec);
  if (st) {
    logx::Printf("[{}] Successfully inserted record for node={}", name, rec.ServerNodeID);
    co_return;
  }
  logx::Printf("[{}] Error inserting record: {}", name, st.error().text);
  // With holding turned off the row ends here, before the message below could claim that it is
  // kept.
  if (!worthRetrying(st.error()) || held->opts.pendingMax == 0) co_return;
  // Copied because hold() takes the record away before the last log line needs the node.
  std::string node = rec.ServerNodeID;
  if (held->hold(std::move(rec), name)) spawnRetry(held, pool, name, co_await asio::this_coro::executor);
  logx::Printf("[{}] Holding record for node={} until the database answers", name, node);
}

}  // namespace

asio::awaitable<core::Status> DatabaseWriter::Handle(const Event& e) {
  if (!active_.load()) co_return core::Fail("database writer is shutting down");
  std::shared_ptr<db::Pool> pool;
  {
    std::shared_lock lock(mu_);
    // A copy of its own lets this event and its insert finish on the pool even if Shutdown resets
    // the member meanwhile.
    pool = pool_;
  }
  if (!pool) co_return core::Fail("database pool not configured");
  // Success rather than an error: other types simply have nothing to store.
  if (e.Type != "traffic:metrics") co_return core::Status{};

  logx::Printf("[{}] Persisting event to database: id={} node={}", Name(), e.ID, e.NodeID);
  // Built before the insert is started, since the event is only guaranteed to live until this call
  // has finished.
  MetricRecord rec = BuildMetricRecord(e);
  logx::Printf("[{}] Record to insert: node={} requests={} bandwidth={} visitors={}", Name(),
               rec.ServerNodeID, rec.TotalRequests, rec.TotalBandwidth, rec.UniqueVisitors);

  // The insert is not awaited: the worker goes on with the next event.
  pending_.fetch_add(1);
  auto ex = co_await asio::this_coro::executor;
  // The completion handler uses the writer itself, so the writer must outlive every insert it has
  // started. It also runs when the insert throws, which keeps the count right.
  asio::co_spawn(ex, insertRecord(std::move(pool), std::move(rec), Name(), held_), [this](std::exception_ptr ep) {
    pending_.fetch_sub(1);
    logx::PrintTaskFailure(ep, "[DatabaseWriter] Error inserting record");
  });
  co_return core::Status{};
}

DatabaseWriter::DatabaseWriter(std::shared_ptr<db::Pool> pool, DatabaseWriterOptions opts)
    : pool_(std::move(pool)), held_(std::make_shared<HeldTrafficRows>()) {
  held_->opts = opts;
}

DatabaseWriter::~DatabaseWriter() = default;

// Includes the row the retry task is inserting at the moment, because that one leaves the line
// only afterwards.
size_t DatabaseWriter::HeldRows() const {
  std::lock_guard lock(held_->mu);
  return held_->rows.size();
}

// The exclusive lock waits for any Handle that is just copying the pool; later calls fail at once.
// Inserts and a retry task already running hold their own reference and are not stopped by this.
void DatabaseWriter::Shutdown() {
  std::unique_lock lock(mu_);
  active_.store(false);
  pool_.reset();
}

}  // namespace events
