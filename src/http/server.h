#pragma once
// The HTTP/1.1 server: one io_context per I/O thread, one acceptor handing
// each accepted connection to a context where it then lives for good (the
// thread on the CPU its packets arrive on, else the next in turn; see
// http/io_load.h). Each connection is one coroutine that reads a request header, routes
// it, runs the chain (which pulls the body on demand), and writes the answer.

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "http/connection_limit.h"
#include "http/io_load.h"
#include "http/router.h"

namespace http {

struct ServerOptions {
  unsigned threads = 0;                                   // 0: one per hardware thread
  core::Duration idleTimeout = std::chrono::seconds(75);  // keep-alive wait for the next request
  core::Duration headerTimeout = std::chrono::seconds(10);  // from the first byte to the header's end
  // The whole request body must arrive within bodyTimeout plus one second
  // for every bodyRate bytes received so far: after a minute's grace a body
  // has to keep coming at bodyRate on average, however slowly each byte does.
  core::Duration bodyTimeout = std::chrono::seconds(60);
  uint64_t bodyRate = 16 * 1024;
  core::Duration writeTimeout = std::chrono::seconds(60);
  size_t headerLimit = 64 * 1024;
  size_t drainLimit = 64 * 1024;  // unread body bytes we still read to keep the connection
  // After an answer given before the body was read, the connection is closed
  // for sending, and what the client still sends is read and dropped for at
  // most this long, so that its TCP stack does not discard the answer.
  core::Duration lingerTimeout = std::chrono::seconds(5);
  // Open connections in all and from one client address (WebSocket clients
  // included, for as long as they stay): one beyond either is closed at once
  // without an answer, with at most one log line a second per address.
  size_t maxConnections = kDefaultMaxConnections;
  size_t maxConnectionsPerClient = kDefaultMaxConnectionsPerClient;
};

class SessionSet;

class Server {
 public:
  Server(const Router& router, ServerOptions opts = {});
  ~Server();

  // Binds and listens. The error names the address and the cause, e.g.
  // "listen tcp :8080: bind: Address already in use".
  core::Status Listen(const std::string& host, uint16_t port);
  uint16_t Port() const;
  // Serves on the calling thread and the I/O threads until Stop().
  void Run();
  void Stop();

  // The graceful stop, called from a thread other than the I/O threads
  // while Run serves: closes the listener, ends the connections that wait
  // for a request, and lets every request already begun finish and send its
  // answer (with "Connection: close"). Returns once no connection is left,
  // or at the deadline, when it closes those still open (their handlers may
  // go on until they next wait on their connection). Returns the number of
  // connections cut off. WebSocket clients are not its business: their
  // connections left the server when they were taken over.
  size_t Drain(core::Duration deadline);

  // The I/O contexts, for services that need an executor before Run().
  boost::asio::io_context& Context(size_t i = 0) { return *contexts_[i % contexts_.size()]; }

 private:
  boost::asio::awaitable<void> acceptLoop();

  const Router& router_;
  ServerOptions opts_;
  // Shared with every connection's coroutine, so that it outlives their
  // frames whenever those are destroyed.
  std::shared_ptr<SessionSet> sessions_;
  std::shared_ptr<ConnectionLimiter> limiter_;
  // The context for a connection accepted on the first one's.
  size_t chooseContext(boost::asio::ip::tcp::socket& socket);

  std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
  std::unique_ptr<IoLoad[]> loads_;  // one per context
  std::vector<std::thread> threads_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  boost::asio::ip::tcp listenProtocol_ = boost::asio::ip::tcp::v4();
  size_t next_ = 0;
};

}  // namespace http
