#include "db/statement.h"

#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "core/os.h"

namespace db::detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;

namespace {

// The kind of a server error by its SQLSTATE class: a unique key taken is a
// conflict, bad data (a text that is not a UUID) the caller's input, a lost
// connection or a cancelled statement an unavailable server.
core::ErrorKind kindOfState(std::string_view state) {
  if (state == "23505") return core::ErrorKind::Conflict;
  if (state.starts_with("22")) return core::ErrorKind::Invalid;
  if (state.starts_with("08") || state.starts_with("57")) return core::ErrorKind::Unavailable;
  return core::ErrorKind::Internal;
}

core::Error resultError(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* msg = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  if (state == nullptr || msg == nullptr) return core::Error{oneLine(PQresultErrorMessage(r)), {}};
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  core::Error e{fmt::format("{}: {} (SQLSTATE {})", severity ? severity : "ERROR", msg, state), {}, kindOfState(state)};
  e.sqlState = state;
  if (const char* constraint = PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME)) e.constraint = constraint;
  return e;
}

// Finishes sending the statement in flight and reads all its results.
asio::awaitable<core::Result<Rows>> finishStatement(Conn& c, bool justSent) {
  // A large statement may not fit the socket buffer; the server may talk
  // (notices) while we still write, so read whenever it has something.
  while (true) {
    int f = PQflush(c.pg);
    if (f == 0) break;
    if (f < 0) {
      c.broken = true;
      co_return std::unexpected(connError(c.pg, "cannot send statement"));
    }
    auto ready = co_await (waitFor(c, Wait::wait_write) || waitFor(c, Wait::wait_read));
    error_code ec = ready.index() == 0 ? std::get<0>(ready) : std::get<1>(ready);
    if (ec) co_return core::Fail("send statement: " + ec.message());
    if (ready.index() == 1 && PQconsumeInput(c.pg) == 0) {
      c.broken = true;
      co_return std::unexpected(connError(c.pg, "connection lost"));
    }
  }

  ResultPtr last;
  std::optional<core::Error> failure;
  // Right after sending there is nothing to read yet, and a read would only
  // say so: wait first. Starting a wait re-arms the descriptor in epoll
  // (EPOLL_CTL_MOD), which reports data already waiting, and what libpq
  // read while sending is in its buffer, which PQisBusy looks at.
  while (true) {
    if (!std::exchange(justSent, false) && PQconsumeInput(c.pg) == 0) {
      c.broken = true;
      co_return std::unexpected(connError(c.pg, "connection lost"));
    }
    while (PQisBusy(c.pg) == 0) {
      PGresult* raw = PQgetResult(c.pg);
      if (raw == nullptr) {
        c.busy = false;
        if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
        if (failure) co_return std::unexpected(std::move(*failure));
        int64_t affected = 0;
        if (last) {
          std::string_view n = PQcmdTuples(const_cast<PGresult*>(last.get()));
          std::from_chars(n.data(), n.data() + n.size(), affected);
        }
        co_return Rows(std::move(last), affected);
      }
      ResultPtr res(raw, [](const pg_result* r) { PQclear(const_cast<pg_result*>(r)); });
      switch (PQresultStatus(raw)) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          last = std::move(res);
          break;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH:
          // The protocol now waits for COPY data we will never send.
          c.broken = true;
          co_return core::Fail("COPY is not supported by the pool");
        default:
          if (!failure) failure = resultError(raw);
          break;
      }
    }
    if (sslPending(c.pg)) continue;
    auto ec = co_await waitFor(c, Wait::wait_read);
    if (ec) co_return core::Fail("read results: " + ec.message());
  }
}

// Cancel requests run on threads of their own: PQcancel opens a blocking
// connection of its own and waits for the server to close it. Its network
// waits are bounded by the connection's TCP user time-out and keep-alive
// settings (defaults below); the threads are the bound for the rest (a
// wedged server on a local socket). At most kMaxCancels are under way at
// once; beyond that a request is skipped, as the timed-out connection is
// closed anyway and the server then stops the statement at its next write.
constexpr int kCancelThreads = 2;
constexpr int kMaxCancels = 8;
std::atomic<int> cancelsUnderWay{0};

asio::thread_pool& cancelPool() {
  static asio::thread_pool pool(kCancelThreads);
  return pool;
}

// Asks the server to stop the statement; nobody waits for the answer.
void cancelOnServer(PGconn* pg) {
  if (cancelsUnderWay.fetch_add(1) >= kMaxCancels) {
    cancelsUnderWay.fetch_sub(1);
    return;
  }
  PGcancel* cancel = PQgetCancel(pg);
  if (cancel == nullptr) {
    cancelsUnderWay.fetch_sub(1);
    return;
  }
  asio::post(cancelPool(), [cancel] {
    char err[256];
    PQcancel(cancel, err, sizeof err);
    PQfreeCancel(cancel);
    cancelsUnderWay.fetch_sub(1);
  });
}

// Statements prepared per connection at most; texts beyond it (built
// anew per call, say) run unnamed.
constexpr size_t kMaxPrepared = 256;

// A table changed under a prepared statement (a migration while the server
// runs) is "feature not supported": the connection's plans are stale, so it
// is given up. The code alone decides: the rare other 0A000 costs no more
// than one reconnect.
bool stalePlan(const core::Error& e) { return e.sqlState == "0A000"; }

}  // namespace

// Waits for the statement in flight, on the caller's executor and within
// the deadline; a statement past its deadline is cancelled and its
// connection given up.
asio::awaitable<core::Result<Rows>> finishWithin(Conn& c, core::Duration timeout, bool justSent) {
  Watch& w = c.watchOn(co_await asio::this_coro::executor);
  // One timer per watch, armed for each statement: when it goes off it
  // cancels the socket wait in progress, and every later wait of this
  // statement fails at once. Disarming moves the generation on, so a
  // handler already on its way when the statement ended does nothing.
  const uint64_t gen = ++w.armed;
  w.expired = false;
  w.timer.expires_after(timeout);
  w.timer.async_wait([weak = std::weak_ptr<Watch>(c.watch), gen](error_code ec) {
    if (ec) return;
    auto watch = weak.lock();
    if (!watch || watch->armed != gen) return;
    watch->expired = true;
    error_code ignored;
    watch->sock.cancel(ignored);
  });
  auto r = co_await finishStatement(c, justSent);
  ++w.armed;
  w.timer.cancel();
  if (!r && w.expired) {
    cancelOnServer(c.pg);
    c.broken = true;
    co_return core::Fail("timeout: statement did not finish within " + core::FormatDuration(timeout), {}, core::ErrorKind::Unavailable);
  }
  co_return r;
}

asio::awaitable<core::Result<Rows>> execute(Conn& c, std::string_view sql, std::span<const Param> params,
                                            core::Duration timeout) {
  if (c.broken || c.busy) co_return core::Fail("database connection is no longer usable");
  // The values handed to libpq: on the stack for the usual few.
  constexpr size_t kInline = 16;
  std::array<const char*, kInline> inlineValues;
  std::vector<const char*> manyValues;
  const char** values = inlineValues.data();
  if (params.size() > kInline) {
    manyValues.resize(params.size());
    values = manyValues.data();
  }
  for (size_t i = 0; i < params.size(); ++i) values[i] = params[i].CStr();
  const int n = static_cast<int>(params.size());

  auto known = c.prepared.find(sql);
  if (known == c.prepared.end() && c.prepared.size() < kMaxPrepared) {
    std::string text(sql);
    std::string name = "qm_" + std::to_string(c.prepared.size());
    if (PQsendPrepare(c.pg, name.c_str(), text.c_str(), n, nullptr) == 0) {
      if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
      co_return std::unexpected(connError(c.pg, "cannot send statement"));
    }
    c.busy = true;
    auto prepared = co_await finishWithin(c, timeout, true);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    known = c.prepared.emplace(std::move(text), std::move(name)).first;
  }
  int sent = 0;
  if (known != c.prepared.end()) {
    sent = PQsendQueryPrepared(c.pg, known->second.c_str(), n, values, nullptr, nullptr, 0);
  } else {
    std::string text(sql);  // beyond the prepared ones: rare, and libpq wants a terminated text
    sent = PQsendQueryParams(c.pg, text.c_str(), n, nullptr, values, nullptr, nullptr, 0);
  }
  if (sent == 0) {
    if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
    co_return std::unexpected(connError(c.pg, "cannot send statement"));
  }
  c.busy = true;
  auto r = co_await finishWithin(c, timeout, true);
  if (!r && stalePlan(r.error())) c.broken = true;
  co_return r;
}

}  // namespace db::detail
