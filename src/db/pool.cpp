#include "db/pool.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <optional>
#include <string>
#include <unordered_map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>

#include "core/os.h"

namespace db {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using boost::system::error_code;
using Wait = asio::posix::descriptor_base::wait_type;

namespace detail {

// libpq owns the socket; the descriptor only watches it, on the executor of
// the coroutine running the current operation, and exists only during that
// operation: a lease (a transaction) may move between executors, and an
// executor may go away between two statements. It is always release()d,
// never closed.
struct Conn {
  PGconn* pg = nullptr;
  std::optional<asio::posix::stream_descriptor> sock;
  bool busy = false;    // a statement was sent and its results not all read
                        // (in the idle list: the ROLLBACK of a dropped Tx)
  bool broken = false;  // transport failure or time-out: never reuse
  // Statement text -> name of the statement prepared for it on this
  // connection, so the server parses and plans each text once.
  std::unordered_map<std::string, std::string> prepared;

  void detach() {
    if (sock) {
      sock->release();
      sock.reset();
    }
  }
  ~Conn() {
    detach();
    if (pg != nullptr) PQfinish(pg);
  }
};

void ConnClose::operator()(Conn* c) const { delete c; }

struct Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> wake;
  // Both under the pool's mutex. granted with a null conn hands over a slot
  // to open a connection in.
  bool granted = false;
  ConnPtr conn;
};

Lease& Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Lease::~Lease() { reset(); }

void Lease::reset() {
  if (conn_) pool_->release(std::move(conn_));
  pool_.reset();
}

}  // namespace detail

using detail::Conn;
using detail::ConnPtr;

namespace {

constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(5);
constexpr core::Duration kDefaultQueryTimeout = std::chrono::seconds(30);

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); one line reads better in logs and answers.
std::string oneLine(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

core::Error connError(PGconn* pg, std::string_view fallback) {
  std::string text = pg != nullptr ? oneLine(PQerrorMessage(pg)) : std::string();
  return core::Error{text.empty() ? std::string(fallback) : text, {}, core::ErrorKind::Unavailable};
}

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

template <class T>
asio::awaitable<std::optional<T>> withDeadline(asio::awaitable<T> op, core::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

asio::awaitable<error_code> waitFor(Conn& c, Wait what) {
  error_code ec;
  co_await c.sock->async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Decrypted bytes can sit inside OpenSSL while the socket shows nothing to
// read; waiting then would hang until the deadline.
bool sslPending(PGconn* pg) {
  if (PQsslInUse(pg) == 0) return false;
  auto* ssl = static_cast<SSL*>(PQsslStruct(pg, "OpenSSL"));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

asio::awaitable<core::Status> connectLoop(Conn& c) {
  auto ex = co_await asio::this_coro::executor;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (st == PGRES_POLLING_OK) co_return core::Status{};
    if (st == PGRES_POLLING_FAILED) co_return std::unexpected(connError(c.pg, "connection failed"));
    // libpq may have put a new socket under the same number (another
    // address, SSL retry): watch whatever is there now.
    c.detach();
    int fd = PQsocket(c.pg);
    if (fd < 0) co_return std::unexpected(connError(c.pg, "connection has no socket"));
    c.sock.emplace(ex, fd);
    auto ec = co_await waitFor(c, st == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write);
    if (ec) co_return core::Fail("connect: " + ec.message());
    st = PQconnectPoll(c.pg);
  }
}

// Finishes sending the statement in flight and reads all its results.
asio::awaitable<core::Result<Rows>> finishStatement(Conn& c) {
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
  while (true) {
    if (PQconsumeInput(c.pg) == 0) {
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

// Waits for the statement in flight, on the caller's executor and within
// the deadline; a statement past its deadline is cancelled and its
// connection given up.
asio::awaitable<core::Result<Rows>> finishWithin(Conn& c, core::Duration timeout) {
  auto ex = co_await asio::this_coro::executor;
  c.sock.emplace(ex, PQsocket(c.pg));
  core::ScopeGuard detach{[&c] { c.detach(); }};
  auto r = co_await withDeadline(finishStatement(c), timeout);
  if (!r) {
    cancelOnServer(c.pg);
    c.broken = true;
    co_return core::Fail("timeout: statement did not finish within " + core::FormatDuration(timeout), {}, core::ErrorKind::Unavailable);
  }
  co_return std::move(*r);
}

// Statements prepared per connection at most; texts beyond it (built
// anew per call, say) run unnamed.
constexpr size_t kMaxPrepared = 256;

// A table changed under a prepared statement (a migration while the server
// runs) is "feature not supported": the connection's plans are stale, so it
// is given up. The code alone decides: the rare other 0A000 costs no more
// than one reconnect.
bool stalePlan(const core::Error& e) { return e.sqlState == "0A000"; }

asio::awaitable<core::Result<Rows>> execute(Conn& c, std::string_view sql, std::span<const Param> params,
                                            core::Duration timeout) {
  if (c.broken || c.busy) co_return core::Fail("database connection is no longer usable");
  std::string text(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.CStr());
  const int n = static_cast<int>(values.size());

  auto known = c.prepared.find(text);
  if (known == c.prepared.end() && c.prepared.size() < kMaxPrepared) {
    std::string name = "qm_" + std::to_string(c.prepared.size());
    if (PQsendPrepare(c.pg, name.c_str(), text.c_str(), n, nullptr) == 0) {
      if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
      co_return std::unexpected(connError(c.pg, "cannot send statement"));
    }
    c.busy = true;
    auto prepared = co_await finishWithin(c, timeout);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    known = c.prepared.emplace(std::move(text), std::move(name)).first;
  }
  int sent = known != c.prepared.end()
                 ? PQsendQueryPrepared(c.pg, known->second.c_str(), n, values.data(), nullptr, nullptr, 0)
                 : PQsendQueryParams(c.pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
  if (sent == 0) {
    if (PQstatus(c.pg) != CONNECTION_OK) c.broken = true;
    co_return std::unexpected(connError(c.pg, "cannot send statement"));
  }
  c.busy = true;
  auto r = co_await finishWithin(c, timeout);
  if (!r && stalePlan(r.error())) c.broken = true;
  co_return r;
}

// Something to read on an idle connection means the server has ended the
// session (terminated backend, shutdown, idle timeout); it is not worth
// keeping either way.
bool idleSound(Conn& c) {
  if (PQstatus(c.pg) != CONNECTION_OK) return false;
  pollfd p{PQsocket(c.pg), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace

// ---- Pool ----

core::Result<std::shared_ptr<Pool>> Pool::Create(std::string conninfo, PoolOptions opts) {
  auto info = ParseConnInfo(conninfo);
  if (!info) return std::unexpected(info.error());

  // Time stamps come back in UTC so every timestamptz text reads the same
  // way; a TimeZone the string sets itself comes later and wins.
  auto set = [&](std::string_view key, auto&& change) {
    auto it = std::find(info->keywords.begin(), info->keywords.end(), key);
    if (it == info->keywords.end()) {
      info->keywords.emplace_back(key);
      info->values.emplace_back();
      it = info->keywords.end() - 1;
    }
    change(info->values[it - info->keywords.begin()]);
  };
  set("options", [](std::string& v) { v = v.empty() ? "-c TimeZone=UTC" : "-c TimeZone=UTC " + v; });
  set("client_encoding", [](std::string& v) {
    if (v.empty()) v = "UTF8";
  });
  set("fallback_application_name", [](std::string& v) {
    if (v.empty()) v = "quelmarin-server";
  });
  // A database host that vanishes is noticed within about a minute instead
  // of the system's two hours, on statements and on cancel requests alike
  // (PQcancel takes these settings from the connection). Ignored on local
  // sockets; a value the string sets itself stays.
  for (auto [key, value] : {std::pair{"tcp_user_timeout", "30000"}, std::pair{"keepalives_idle", "30"},
                            std::pair{"keepalives_interval", "10"}, std::pair{"keepalives_count", "3"}}) {
    set(key, [value = value](std::string& v) {
      if (v.empty()) v = value;
    });
  }

  int max = opts.max_conns;
  if (max <= 0) max = info->max_conns.value_or(std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
  if (opts.connect_timeout <= core::Duration::zero()) {
    opts.connect_timeout = info->connect_timeout.value_or(kDefaultConnectTimeout);
  }
  if (opts.query_timeout <= core::Duration::zero()) opts.query_timeout = kDefaultQueryTimeout;
  if (opts.pool_timeout <= core::Duration::zero()) opts.pool_timeout = opts.query_timeout;
  return std::shared_ptr<Pool>(new Pool(std::move(*info), max, opts));
}

Pool::Pool(ConnInfo info, int max_conns, PoolOptions opts)
    : info_(std::move(info)),
      max_conns_(max_conns),
      connect_timeout_(opts.connect_timeout),
      query_timeout_(opts.query_timeout),
      pool_timeout_(opts.pool_timeout) {}

Pool::~Pool() = default;

int Pool::OpenConns() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Pool::release(ConnPtr conn) {
  if (!conn) return;
  conn->detach();
  if (conn->broken || conn->busy || PQstatus(conn->pg) != CONNECTION_OK) {
    conn.reset();
    releaseSlot();
    return;
  }
  if (PQtransactionStatus(conn->pg) != PQTRANS_IDLE) {
    // A transaction left open (a Tx dropped without Commit) would hold its
    // locks until this connection's next use, which may be far away. Send
    // the ROLLBACK now; the next lease reads its answer before anything else.
    if (PQsendQuery(conn->pg, "ROLLBACK") == 0 || PQflush(conn->pg) < 0) {
      conn.reset();
      releaseSlot();
      return;
    }
    conn->busy = true;
  }
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      idle_.push_back(std::move(conn));
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
    w->conn = std::move(conn);
  }
  w->wake.try_send(error_code{});
}

void Pool::releaseSlot() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      --open_;
      return;
    }
    w = std::move(waiters_.front());
    waiters_.pop_front();
    w->granted = true;
  }
  w->wake.try_send(error_code{});
}

asio::awaitable<core::Result<detail::Lease>> Pool::acquire() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  ConnPtr conn;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.back());  // the most recently used is the least likely to have gone stale
      idle_.pop_back();
    } else if (open_ < max_conns_) {
      ++open_;
    } else {
      w = std::make_shared<detail::Waiter>(ex);
      waiters_.push_back(w);
    }
  }

  if (w) {
    // Whatever happens to this coroutine, a grant must not be lost and a
    // withdrawn waiter must not stay queued.
    bool taken = false;
    core::ScopeGuard withdraw{[&] {
      ConnPtr unused;
      bool slot = false;
      {
        std::lock_guard lock(mu_);
        if (taken) return;
        if (!w->granted) {
          waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
          return;
        }
        unused = std::move(w->conn);
        slot = !unused;
      }
      if (unused) release(std::move(unused));
      if (slot) releaseSlot();
    }};
    asio::steady_timer timer(ex);
    timer.expires_after(pool_timeout_);
    co_await (w->wake.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    {
      std::lock_guard lock(mu_);
      if (w->granted) {
        taken = true;
        conn = std::move(w->conn);
      }
    }
    if (!taken) {
      co_return core::Fail("timeout: no free database connection within " + core::FormatDuration(pool_timeout_), {}, core::ErrorKind::Unavailable);
    }
  }

  // From here we own a connection or a slot (a place under max_conns) to
  // open one in.
  core::ScopeGuard slot{[this] { releaseSlot(); }};
  if (conn) {
    bool usable = PQstatus(conn->pg) == CONNECTION_OK;
    if (usable && conn->busy) {  // the ROLLBACK sent by release()
      auto r = co_await finishWithin(*conn, query_timeout_);
      usable = r.has_value() && !conn->broken;
    }
    usable = usable && idleSound(*conn) && PQtransactionStatus(conn->pg) == PQTRANS_IDLE;
    if (usable) {
      slot.Dismiss();
      co_return detail::Lease(self, std::move(conn));
    }
    conn.reset();  // closed; its slot is ours to open a new one in
  }

  conn.reset(new Conn);
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < info_.keywords.size(); ++i) {
    keys.push_back(info_.keywords[i].c_str());
    values.push_back(info_.values[i].c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn->pg = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn->pg == nullptr) co_return core::Fail("failed to connect to database: out of memory");
  if (PQstatus(conn->pg) == CONNECTION_BAD) {
    co_return core::FailWrap("failed to connect to database: ", connError(conn->pg, "bad connection parameters"));
  }
  // libpq would print server notices ("table ... does not exist, skipping")
  // on standard error; they are routine here.
  PQsetNoticeProcessor(conn->pg, [](void*, const char*) {}, nullptr);
  auto r = co_await withDeadline(connectLoop(*conn), connect_timeout_);
  conn->detach();
  if (!r) {
    co_return core::Fail("timeout: connecting to the database took longer than " +
                             core::FormatDuration(connect_timeout_),
                         {}, core::ErrorKind::Unavailable);
  }
  if (!*r) co_return core::FailWrap("failed to connect to database: ", std::move(r->error()));
  if (PQsetnonblocking(conn->pg, 1) != 0) {
    co_return core::FailWrap("failed to connect to database: ",
                             connError(conn->pg, "cannot set non-blocking mode"));
  }
  slot.Dismiss();
  co_return detail::Lease(self, std::move(conn));
}

asio::awaitable<core::Result<Rows>> Pool::run(detail::Lease& lease, std::string_view sql,
                                              std::span<const Param> params) {
  return execute(*lease.get(), sql, params, query_timeout_);
}

asio::awaitable<core::Result<Rows>> Pool::QueryParams(std::string_view sql, std::span<const Param> params) {
  auto lease = co_await acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  co_return co_await run(*lease, sql, params);
}

asio::awaitable<core::Status> Pool::Ping() {
  auto r = co_await QueryParams("SELECT 1", {});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return core::Status{};
}

asio::awaitable<core::Result<Tx>> Pool::Begin() {
  auto lease = co_await acquire();
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  auto r = co_await run(*lease, "BEGIN", {});
  if (!r) co_return core::FailWrap("begin: ", std::move(r.error()));
  co_return Tx(shared_from_this(), std::move(*lease));
}

// ---- Tx ----

asio::awaitable<core::Result<Rows>> Tx::QueryParams(std::string_view sql, std::span<const Param> params) {
  if (!lease_) co_return core::Fail("transaction has already ended");
  co_return co_await pool_->run(lease_, sql, params);
}

asio::awaitable<core::Status> Tx::finish(std::string_view sql) {
  if (!lease_) co_return core::Fail("transaction has already ended");
  auto r = co_await pool_->run(lease_, sql, {});
  lease_.reset();  // a connection still inside a transaction is rolled back before reuse
  if (!r) co_return std::unexpected(std::move(r.error()));
  // COMMIT of a transaction that already failed ends it with ROLLBACK and
  // no error; that must not read as success.
  if (sql == "COMMIT" && r->Command() == "ROLLBACK") co_return core::Fail("commit: transaction was rolled back");
  co_return core::Status{};
}

asio::awaitable<core::Status> Tx::Commit() { co_return co_await finish("COMMIT"); }

asio::awaitable<core::Status> Tx::Rollback() { co_return co_await finish("ROLLBACK"); }

}  // namespace db
