#include "db/connection.h"

#include "core/os.h"

#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <openssl/ssl.h>

namespace db::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void ConnClose::operator()(Conn* c) const { delete c; }

namespace {

// Tells the watches of one execution context that it is going away. Made
// after the context's reactor (a Watch makes its descriptor first), so it
// is shut down before it: services are shut down newest first.
class ContextLifeService : public asio::execution_context::service {
 public:
  using key_type = ContextLifeService;
  static inline asio::execution_context::id id;
  explicit ContextLifeService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), life(std::make_shared<ContextLife>()) {}
  void shutdown() override {
    std::lock_guard lock(life->mu);
    life->alive = false;
  }
  std::shared_ptr<ContextLife> life;
};

}  // namespace

Watch::Watch(const asio::any_io_executor& ex, int fd)
    : sock(ex, fd),
      timer(ex),
      life(asio::use_service<ContextLifeService>(asio::query(ex, asio::execution::context)).life) {}

Watch& Conn::watchOn(const asio::any_io_executor& ex) {
  // A context made where a dropped one was compares equal to it: the watch
  // must also be of a context that is still alive.
  if (watch && watch->sock.get_executor() == ex) {
    std::lock_guard lock(watch->life->mu);
    if (watch->life->alive) return *watch;
  }
  detach();
  watch = std::make_shared<Watch>(ex, PQsocket(pg));
  return *watch;
}

void Conn::detach() {
  if (!watch) return;
  auto life = watch->life;
  std::lock_guard lock(life->mu);
  if (life->alive) {
    watch->sock.release();
    watch.reset();
    return;
  }
  // Its reactor is gone with the context: releasing or destroying the
  // descriptor would touch freed memory. The few bytes stay; the socket is
  // libpq's and is closed by PQfinish.
  (void)new std::shared_ptr<Watch>(std::move(watch));
}

Conn::~Conn() {
  detach();
  if (pg != nullptr) PQfinish(pg);
}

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

asio::awaitable<error_code> waitFor(Conn& c, Wait what) {
  // A deadline that passed while no wait was pending cancelled nothing.
  if (c.watch->expired) co_return asio::error::timed_out;
  error_code ec;
  co_await c.watch->sock.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Decrypted bytes can sit inside OpenSSL while the socket shows nothing to
// read; waiting then would hang until the deadline.
bool sslPending(PGconn* pg) {
  if (PQsslInUse(pg) == 0) return false;
  auto* ssl = static_cast<SSL*>(PQsslStruct(pg, "OpenSSL"));
  return ssl != nullptr && SSL_pending(ssl) > 0;
}

namespace {

asio::awaitable<core::Status> connectLoop(Conn& c) {
  auto ex = co_await asio::this_coro::executor;
  // A descriptor of its own for the connect, made anew for each step:
  // libpq may put a new socket under the same number (another address, SSL
  // retry). Released when the loop ends, whatever way it ends.
  std::optional<asio::posix::stream_descriptor> sock;
  core::ScopeGuard release{[&sock] {
    if (sock) sock->release();
  }};
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (true) {
    if (st == PGRES_POLLING_OK) co_return core::Status{};
    if (st == PGRES_POLLING_FAILED) co_return std::unexpected(connError(c.pg, "connection failed"));
    if (sock) sock->release();
    sock.reset();
    int fd = PQsocket(c.pg);
    if (fd < 0) co_return std::unexpected(connError(c.pg, "connection has no socket"));
    sock.emplace(ex, fd);
    error_code ec;
    co_await sock->async_wait(st == PGRES_POLLING_READING ? Wait::wait_read : Wait::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return core::Fail("connect: " + ec.message());
    st = PQconnectPoll(c.pg);
  }
}

}  // namespace

asio::awaitable<core::Result<ConnPtr>> openConnection(const ConnInfo& info, core::Duration timeout) {
  ConnPtr conn(new Conn);
  std::vector<const char*> keys, values;
  for (size_t i = 0; i < info.keywords.size(); ++i) {
    keys.push_back(info.keywords[i].c_str());
    values.push_back(info.values[i].c_str());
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
  // What the server sends to an idle session (the FATAL of a terminated
  // backend) reaches the notice processor too: idleSound() looks for it.
  PQsetNoticeProcessor(conn->pg, [](void* arg, const char*) { static_cast<Conn*>(arg)->noticed = true; },
                       conn.get());
  auto r = co_await withDeadline(connectLoop(*conn), timeout);
  if (!r) {
    co_return core::Fail("timeout: connecting to the database took longer than " +
                             core::FormatDuration(timeout),
                         {}, core::ErrorKind::Unavailable);
  }
  if (!*r) co_return core::FailWrap("failed to connect to database: ", std::move(r->error()));
  if (PQsetnonblocking(conn->pg, 1) != 0) {
    co_return core::FailWrap("failed to connect to database: ",
                             connError(conn->pg, "cannot set non-blocking mode"));
  }
  co_return conn;
}

// Something to read on an idle connection means the server has ended the
// session (terminated backend, shutdown, idle timeout); it is not worth
// keeping either way.
bool idleSound(Conn& c) {
  if (PQstatus(c.pg) != CONNECTION_OK) return false;
  // Reads what has arrived without waiting (the socket is non-blocking)
  // and parses it: an error or notice on an idle session is the server
  // saying goodbye; the end of the stream marks the connection bad.
  c.noticed = false;
  if (PQconsumeInput(c.pg) == 0 || PQisBusy(c.pg) != 0) return false;
  if (PGnotify* n = PQnotifies(c.pg)) {
    PQfreemem(n);
    return false;
  }
  return !c.noticed && PQstatus(c.pg) == CONNECTION_OK;
}

}  // namespace db::detail
