#pragma once
// The WebSocket hub: the set of connected browser clients and the fan-out of
// every broadcast to them. A broadcast is serialised once and handed to each
// matching client's buffer without waiting; a client whose buffer is full
// loses that message, so a slow client never slows the others. Each client
// lives on its connection's io_context with one read and one write
// coroutine; only the writer writes to the connection.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>

#include "core/duration.h"
#include "core/time.h"
#include "http/context.h"
#include "websocket/filter.h"

namespace websocket {

inline constexpr core::Duration kWriteWait = std::chrono::seconds(10);
inline constexpr core::Duration kPongWait = std::chrono::seconds(60);
inline constexpr core::Duration kPingPeriod = std::chrono::seconds(54);
inline constexpr size_t kMaxMessageSize = 512;
inline constexpr size_t kHubBufferSize = 256;
inline constexpr size_t kClientBufferSize = 256;

// One serialised WebSocketMessage and what the filters look at.
struct OutMessage {
  std::string type;
  std::string nodeID;
  std::shared_ptr<const std::string> json;
};

// The JSON text of one message: "type", "event_id", "node_id" (omitted when
// empty), "timestamp" (whole Unix seconds), "payload".
std::string MarshalMessage(std::string_view type, std::string_view eventID, std::string_view nodeID,
                           int64_t unixSeconds, const boost::json::value& payload);

// Whether the upgrade request's "Origin" may open a client: none at all, the
// request's own host, or one of the allowed origins (exact text).
bool OriginAllowed(std::string_view origin, std::string_view host,
                   const std::vector<std::string>& allowedOrigins);

struct HubOptions {
  std::vector<std::string> allowedOrigins;
  // Clients at once; 0 means no limit. An upgrade beyond it gets 503.
  size_t maxClients = 0;
  // When set, an upgrade that it refuses gets 401 and opens no client.
  std::function<boost::asio::awaitable<bool>(http::Context&)> authorize;
};

class Client;

class Hub {
 public:
  // The broadcast buffer lives on `ex`, where Run is expected to run.
  Hub(boost::asio::any_io_executor ex, HubOptions opts);
  ~Hub();

  // The dispatch loop: fans every broadcast out until Stop.
  boost::asio::awaitable<void> Run();
  void Stop();

  // Queue one message for every matching client; never waits. A full hub
  // buffer drops the message ("Broadcast channel full, dropping message").
  void BroadcastEvent(std::string_view type, std::string_view eventID, std::string_view nodeID, core::Time ts,
                      const boost::json::value& payload);
  void BroadcastMetrics(std::string_view nodeID, boost::json::value metrics);
  size_t GetClientCount() const;

  // Shutdown: ends every client with close code 1001 (going away) and
  // refuses later upgrades with 503. Callable from any thread; the clients
  // unregister as their closing handshakes end.
  void CloseAll();

  // The GET "/ws" handler: checks the upgrade (origin, sign-in when
  // required, the client limit), then takes the connection over and serves
  // the client on it.
  boost::asio::awaitable<void> HandleConnection(http::Context& c);

  // Used by the clients.
  void unregisterClient(const std::shared_ptr<Client>& c);

 private:
  void queue(OutMessage m);
  void fanOut(const OutMessage& m);
  bool reserveSlot();
  bool closing() const;
  void releaseSlot();
  void registerClient(const std::shared_ptr<Client>& c);

  HubOptions opts_;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, OutMessage)>;
  Channel broadcast_;

  mutable std::shared_mutex mu_;
  std::unordered_set<std::shared_ptr<Client>> clients_;
  size_t reserved_ = 0;  // upgrades admitted but not yet registered (under mu_)
  bool closing_ = false;  // CloseAll was called (under mu_)
};

}  // namespace websocket
