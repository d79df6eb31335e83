#include "db/connection.h"

#include <poll.h>

#include <vector>

#include <boost/asio/redirect_error.hpp>
#include <openssl/ssl.h>

namespace db::detail {

namespace asio = boost::asio;
using boost::system::error_code;

void ConnClose::operator()(Conn* c) const { delete c; }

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

namespace {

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
  PQsetNoticeProcessor(conn->pg, [](void*, const char*) {}, nullptr);
  auto r = co_await withDeadline(connectLoop(*conn), timeout);
  conn->detach();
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
  pollfd p{PQsocket(c.pg), POLLIN, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

}  // namespace db::detail
