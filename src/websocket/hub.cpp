/*
 * Pushes server events to WebSocket clients, from handshake to closing frame. An event becomes
 * JSON once and is queued on the hub's channel; the Run loop then puts a pointer to it in the
 * buffer of each client whose filter matches, never waiting for a slow peer. Each client has a
 * read coroutine for filter messages, a write coroutine that empties its buffer, and a timer for
 * pings and the pong deadline. Ending is a chain: a closed socket fails the read, the read side
 * unregisters the client, and that closes the buffer the writer waits on.
 */
#include "websocket/hub.h"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"

namespace websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;
using steady = std::chrono::steady_clock;

// Builds the text by hand, so the key order is fixed. An empty node id drops its key, while an
// empty event id stays: type "t", no ids, time 5 and payload {} give
// {"type":"t","event_id":"","timestamp":5,"payload":{}}.
std::string MarshalMessage(std::string_view type, std::string_view eventID, std::string_view nodeID,
                           int64_t unixSeconds, const boost::json::value& payload) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  json::AppendString(out, type);
  out += ",\"event_id\":";
  json::AppendString(out, eventID);
  if (!nodeID.empty()) {
    out += ",\"node_id\":";
    json::AppendString(out, nodeID);
  }
  out += ",\"timestamp\":";
  out += std::to_string(unixSeconds);
  out += ",\"payload\":";
  json::AppendTo(out, payload);
  out += '}';
  return out;
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& allowed) {
  if (origin.empty()) return true;
  for (const auto& a : allowed)
    if (a == origin) return true;
  // The host[:port] of the origin URL against the request's own Host.
  size_t scheme = origin.find("://");
  // An opaque origin, sent as "null", ends here unless the list names it.
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return !rest.empty() && core::EqualFoldASCII(rest, host);
}

// --- one client -------------------------------------------------------------

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The buffer and the timer take their executor from ws_, so ws_ must stay declared before them.
  Client(Hub& hub, tcp::socket sock, std::shared_ptr<void> hold)
      : hub_(hub),
        hold_(std::move(hold)),
        ws_(std::move(sock)),
        send_(ws_.get_executor(), kClientBufferSize),
        ticker_(ws_.get_executor()) {}

  ws::stream<tcp::socket>& Stream() { return ws_; }

  // Called by the hub's dispatch loop, from any thread.
  bool Matches(const OutMessage& m) {
    // The read coroutine may be changing the filter at this moment.
    std::lock_guard lock(filterMu_);
    return filter_.Matches(m.type, m.nodeID);
  }
  // False when the buffer is full (the message is dropped for this client).
  bool Offer(const std::shared_ptr<const std::string>& json) {
    if (send_.try_send(error_code{}, json)) return true;
    return !send_.is_open();  // a closing client is not "full"
  }
  // Ends the write coroutine once the buffer is drained.
  void CloseBuffer() { send_.close(); }
  // The same, with close code 1001 in the closing frame.
  void GoAway() {
    // The code is stored before the close, because the writer loads it as soon as it sees the
    // closed channel.
    closeCode_.store(ws::close_code::going_away);
    send_.close();
  }

  // The completion handlers own the client: a coroutine body, and with it its own
  // shared_from_this, runs only once the executor starts it. Register the client with the hub
  // before calling this.
  void Start() {
    auto self = shared_from_this();
    auto ex = ws_.get_executor();
    asio::co_spawn(ex, self->readPump(),
                   [self](std::exception_ptr e) { logx::PrintTaskFailure(e, "WebSocket read task failed"); });
    asio::co_spawn(ex, self->writePump(),
                   [self](std::exception_ptr e) { logx::PrintTaskFailure(e, "WebSocket write task failed"); });
  }

 private:
  // Pending reads and writes finish with an error, which is how the timers end the coroutines.
  // Errors are ignored, so a repeated call does no harm.
  void closeSocket() {
    error_code ignored;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().close(ignored);
  }

  // One timer per client serves both the pings and the pong deadline: it
  // wakes at whichever comes first.
  void armTicker() {
    ticker_.expires_at(std::min(nextPing_, pongDeadline_));
    ticker_.async_wait([self = shared_from_this()](error_code ec) {
      // Cancelled, or replaced by a new expiry: arming again here would keep the client alive.
      if (ec) return;
      self->onTick();
    });
  }

  // A pong moves the deadline without touching the timer, so a wake-up at the old deadline may
  // find nothing due and just arms again. When both times have passed, the deadline wins and no
  // ping is sent.
  void onTick() {
    auto now = steady::now();
    if (now >= pongDeadline_) {
      // No pong within the wait: the read coroutine ends and unregisters.
      closeSocket();
      return;
    }
    if (now >= nextPing_) {
      // The writer sends the ping after what it is writing now; a null
      // message wakes it when it is idle (a full buffer means it is busy
      // and will see the flag anyway).
      pingDue_ = true;
      (void)send_.try_send(error_code{}, nullptr);
      // Counted from now and not from the missed time, so a late tick does not cause a burst of
      // pings.
      nextPing_ = now + kPingPeriod;
    }
    armTicker();
  }

  // Bounds one write: a peer that does not read loses its connection.
  template <class Op>
  asio::awaitable<error_code> writeWithin(Op op) {
    // On expiry the socket is closed, which makes the awaited operation return with an error. The
    // operation is taken by value because its lambda is a coroutine: its captures must live in
    // this frame until it ends.
    asio::steady_timer deadline(ws_.get_executor(), kWriteWait);
    deadline.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->closeSocket();
    });
    error_code ec = co_await op();
    deadline.cancel();
    co_return ec;
  }

  asio::awaitable<void> readPump();
  asio::awaitable<void> writePump();

  // Used by the read coroutine as it ends, so the hub must outlive its clients' coroutines.
  Hub& hub_;
  std::shared_ptr<void> hold_;  // the connection's place under the server's caps, given back with the socket
  ws::stream<tcp::socket> ws_;
  using SendChannel =
      asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<const std::string>)>;
  // Finished JSON texts, shared between clients; a null pointer carries no message and only wakes
  // the writer.
  SendChannel send_;
  asio::steady_timer ticker_;
  steady::time_point nextPing_;
  steady::time_point pongDeadline_;
  // Set by the timer, taken back by the writer, which looks at it after each batch.
  std::atomic<bool> pingDue_{false};
  std::mutex filterMu_;
  ClientEventFilter filter_;
  // While this is none, the closing frame carries no code.
  std::atomic<uint16_t> closeCode_{ws::close_code::none};
};

namespace {

std::string closeCodeText(uint16_t code) {
  switch (code) {
    case 1000: return "normal";
    case 1001: return "going away";
    case 1002: return "protocol error";
    case 1003: return "unsupported data";
    case 1005: return "no status";
    case 1006: return "abnormal closure";
    case 1007: return "invalid payload data";
    case 1008: return "policy violation";
    case 1009: return "message too big";
    case 1010: return "mandatory extension missing";
    case 1011: return "internal server error";
    case 1012: return "service restart";
    case 1013: return "try again later";
    case 1015: return "TLS handshake error";
    // Callers leave out the brackets for an empty name: 4000 is logged as "websocket: close 4000".
    default: return "";
  }
}

}  // namespace

// Runs until the peer closes, the connection fails or a message is not a JSON object. It is the
// place where a client leaves the hub, so each way out of the loop must reach the lines after it.
asio::awaitable<void> Client::readPump() {
  auto self = shared_from_this();
  ws_.read_message_max(kMaxMessageSize);
  // Beast calls this from within a read, so pongs are noticed only while the loop below keeps
  // reading.
  ws_.control_callback([this](ws::frame_type kind, beast::string_view) {
    if (kind == ws::frame_type::pong) pongDeadline_ = steady::now() + kPongWait;
  });
  beast::flat_buffer buf;
  for (;;) {
    // async_read appends, so the last message has to go first.
    buf.clear();
    auto [ec, n] = co_await ws_.async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == ws::error::closed) {
        // A closing frame without a code counts as 1005 and is logged as "websocket: close 1005
        // (no status)". Leaving the page (1001) is everyday traffic and stays out of the log.
        uint16_t code = ws_.reason().code == ws::close_code::none ? 1005 : ws_.reason().code;
        if (code != 1001 && code != 1006) {
          std::string text = "websocket: close " + std::to_string(code);
          if (auto name = closeCodeText(code); !name.empty()) text += " (" + name + ")";
          const auto& why = ws_.reason().reason;
          if (!why.empty()) text += ": " + logx::Escaped(std::string_view(why.data(), why.size()));
          logx::Printf("WebSocket error: {}", text);
        }
      }
      break;
    }
    error_code jec;
    auto v = boost::json::parse(std::string_view(static_cast<const char*>(buf.data().data()), buf.size()), jec);
    if (jec) break;           // not JSON: the client goes
    if (v.is_null()) continue;  // reads as an empty object
    if (!v.is_object()) break;
    SubscribeResult r;
    {
      std::lock_guard lock(filterMu_);
      r = ApplyClientMessage(filter_, v.get_object());
      if (r == SubscribeResult::kUpdated)
        logx::Printf("Client filter updated: eventTypes={} nodeIDs={}", filter_.EventTypes.size(),
                     filter_.NodeIDs.size());
    }
    if (r == SubscribeResult::kAll) logx::Printf("Client subscribed to ALL events");
  }
  // From here on the hub offers nothing more, and the closed buffer brings the writer out of its
  // receive.
  hub_.unregisterClient(self);
  closeSocket();
}

asio::awaitable<void> Client::writePump() {
  auto self = shared_from_this();
  // Both times must be set before the timer is armed; left at their defaults they would look long
  // overdue and the first tick would close the socket.
  nextPing_ = steady::now() + kPingPeriod;
  pongDeadline_ = steady::now() + kPongWait;
  armTicker();

  static const std::string kNewline = "\n";
  // Owns the texts that the entries of buffers point into, so it must stay untouched until the
  // write has ended.
  std::vector<std::shared_ptr<const std::string>> batch;
  std::vector<asio::const_buffer> buffers;
  for (;;) {
    // After a close, messages still in the buffer are received first; the error comes after them.
    auto [ec, first] = co_await send_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Unregistered: say goodbye (the connection may already be gone).
      auto closeOp = [this]() -> asio::awaitable<error_code> {
        ws::close_reason reason(closeCode_.load());
        auto [cec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
        co_return cec;
      };
      (void)co_await writeWithin(closeOp);
      break;
    }
    // Everything the buffer holds right now goes out in one frame, one
    // message per line; a ping that fell due meanwhile follows it.
    batch.clear();
    // A null wake-up adds nothing, so the batch can stay empty and no text frame is sent, only the
    // ping.
    if (first) batch.push_back(std::move(first));
    bool closed = false;
    while (send_.try_receive([&](error_code rec, std::shared_ptr<const std::string> m) {
      if (rec) {
        closed = true;
      } else if (m) {
        batch.push_back(std::move(m));
      }
    })) {
    }
    if (!batch.empty()) {
      buffers.clear();
      for (size_t i = 0; i < batch.size(); ++i) {
        // Three messages make five buffers, a newline between each pair and none at the end.
        if (i > 0) buffers.emplace_back(asio::buffer(kNewline));
        buffers.emplace_back(asio::buffer(*batch[i]));
      }
      ws_.text(true);
      auto writeOp = [this, &buffers]() -> asio::awaitable<error_code> {
        auto [wec, n] = co_await ws_.async_write(buffers, asio::as_tuple(asio::use_awaitable));
        co_return wec;
      };
      auto wec = co_await writeWithin(writeOp);
      batch.clear();
      if (wec) break;
    }
    // Reads and clears in one step, so a tick that sets the flag just afterwards is kept for the
    // next round.
    if (pingDue_.exchange(false)) {
      auto pingOp = [this]() -> asio::awaitable<error_code> {
        auto [pec] = co_await ws_.async_ping({}, asio::as_tuple(asio::use_awaitable));
        co_return pec;
      };
      if (co_await writeWithin(pingOp)) break;
    }
    if (closed) continue;  // the next receive reports the close
  }
  error_code ignored;
  // The waiting handler holds a reference to the client. Closing the socket then fails the pending
  // read, which unregisters the client when it was a write that went wrong.
  ticker_.cancel();
  closeSocket();
}

// --- the hub ----------------------------------------------------------------

Hub::Hub(asio::any_io_executor ex, HubOptions opts) : opts_(std::move(opts)), broadcast_(std::move(ex), kHubBufferSize) {}

Hub::~Hub() = default;

// One loop hands out the messages one after another, so clients get them in queue order. Those
// queued before Stop still go out before the loop ends.
asio::awaitable<void> Hub::Run() {
  for (;;) {
    auto [ec, m] = co_await broadcast_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // stopped
    fanOut(m);
  }
}

// Ends only the dispatch loop; connected clients stay until CloseAll or their own end.
void Hub::Stop() { broadcast_.close(); }

void Hub::fanOut(const OutMessage& m) {
  // Shared is enough, as the set is only read; no client can join or leave during the round.
  std::shared_lock lock(mu_);
  for (const auto& c : clients_) {
    if (!c->Matches(m)) continue;
    if (!c->Offer(m.json)) logx::Printf("Client buffer full, dropping message");
  }
}

void Hub::queue(OutMessage m) {
  // Never waits, so a burst costs messages and not the caller's time. False means full or closed,
  // told apart below.
  if (broadcast_.try_send(error_code{}, std::move(m))) return;
  if (!broadcast_.is_open()) return;  // stopped: dropped silently
  logx::Printf("Broadcast channel full, dropping message");
}

void Hub::BroadcastEvent(std::string_view type, std::string_view eventID, std::string_view nodeID, core::Time ts,
                         const boost::json::value& payload) {
  OutMessage m;
  // Type and node id are copied next to the JSON because the filters need them later, when the
  // caller's views may be gone.
  m.type = std::string(type);
  m.nodeID = std::string(nodeID);
  m.json = std::make_shared<const std::string>(MarshalMessage(type, eventID, nodeID, ts.sec, payload));
  queue(std::move(m));
}

void Hub::BroadcastMetrics(std::string_view nodeID, boost::json::value metrics) {
  boost::json::object payload;
  payload["metrics"] = std::move(metrics);
  BroadcastEvent("traffic:metrics", "", nodeID, core::Time::Now(), json::SortedKeys(boost::json::value(payload)));
}

// The flag and the goodbyes share one lock with registerClient: a client is either in the set and
// told here, or it finds the flag when it registers. Clients leave the set later, as their read
// coroutines end.
void Hub::CloseAll() {
  std::unique_lock lock(mu_);
  closing_ = true;
  for (const auto& c : clients_) c->GoAway();
}

size_t Hub::GetClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

bool Hub::closing() const {
  std::shared_lock lock(mu_);
  return closing_;
}

// Counts handshakes under way as well as clients: with a cap of 2, one client and one reservation
// refuse the next. A cap of 0 means none. Each success must be paired with one releaseSlot or
// registerClient.
bool Hub::reserveSlot() {
  std::unique_lock lock(mu_);
  if (opts_.maxClients > 0 && clients_.size() + reserved_ >= opts_.maxClients) return false;
  ++reserved_;
  return true;
}

void Hub::releaseSlot() {
  std::unique_lock lock(mu_);
  if (reserved_ > 0) --reserved_;
}

// Turns the reservation into a client under one lock, so the sum stays the same (3 + 1 becomes 4 +
// 0) and no other handshake slips past the cap.
void Hub::registerClient(const std::shared_ptr<Client>& c) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    if (reserved_ > 0) --reserved_;
    clients_.insert(c);
    total = clients_.size();
    if (closing_) c->GoAway();  // upgraded while the hub was closing
  }
  logx::Printf("\xF0\x9F\x94\x8C Client connected. Total: {}", total);
}

void Hub::unregisterClient(const std::shared_ptr<Client>& c) {
  size_t total;
  {
    std::unique_lock lock(mu_);
    // Only the call that really removes the client closes its buffer.
    if (clients_.erase(c) > 0) c->CloseBuffer();
    total = clients_.size();
  }
  logx::Printf("\xF0\x9F\x94\x8C Client disconnected. Total: {}", total);
}

namespace {

namespace bhttp = boost::beast::http;

// Refusals before the upgrade are ordinary answers of the chain, in the
// form browsers' WebSocket libraries expect: the status text as plain text.
void refuse(http::Context& c, unsigned status, std::string_view why) {
  logx::Printf("WebSocket upgrade failed: {}", why);
  c.SetHeader("Sec-WebSocket-Version", "13");
  // The peer sees just the standard phrase, "Bad Request" for 400; the reason goes to the log.
  std::string text(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  c.Text(status, "text/plain; charset=utf-8", text + "\n");
}

}  // namespace

// Up to TakeOver a refusal is an ordinary HTTP answer. Once a slot is reserved, each way out must
// release it or register the client.
asio::awaitable<void> Hub::HandleConnection(http::Context& c) {
  const auto& req = c.Request();
  if (!ws::is_upgrade(req))
    co_return refuse(c, 400, "websocket: the client is not using the websocket protocol");
  if (req[bhttp::field::sec_websocket_version] != "13")
    co_return refuse(c, 400, "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (req[bhttp::field::sec_websocket_key].empty())
    co_return refuse(c, 400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header is missing or blank");
  if (!OriginAllowed(c.Header("Origin"), c.Header("Host"), opts_.allowedOrigins))
    co_return refuse(c, 403, "websocket: request origin not allowed by Upgrader.CheckOrigin");
  if (opts_.authorize) {
    bool ok = co_await opts_.authorize(c);
    if (!ok) co_return c.Error(401, "authentication required");
  }
  // Asked after the authorization, which may have waited a while; registerClient looks again for a
  // close that starts during the handshake.
  if (closing()) co_return c.Error(503, "server is shutting down");
  if (!reserveSlot()) co_return c.Error(503, "too many WebSocket clients");

  auto taken = c.TakeOver();
  if (!taken) {
    releaseSlot();
    logx::Printf("WebSocket upgrade failed: {}", taken.error().text);
    co_return c.Error(400, taken.error().text);
  }
  c.Res().status = 101;
  // A client waits for the handshake answer before it sends frames, so
  // bytes read past the request header cannot be frames of this stream.
  auto client = std::make_shared<Client>(*this, std::move(taken->socket), std::move(taken->hold));
  auto& stream = client->Stream();
  // Limits the handshake, but sets no idle time-out and no Beast pings, since the client's own
  // timer does both jobs.
  stream.set_option(ws::stream_base::timeout{kWriteWait, ws::stream_base::none(), false});
  stream.set_option(ws::stream_base::decorator([](ws::response_type& res) { res.erase(bhttp::field::server); }));
  // Keeps a whole batch in a single frame.
  stream.auto_fragment(false);
  bhttp::request<bhttp::empty_body> upgrade(std::move(taken->request));
  auto [ec] = co_await stream.async_accept(upgrade, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    releaseSlot();
    logx::Printf("WebSocket upgrade failed: {}", ec.message());
    co_return;
  }
  // Must come before Start: a read that failed at once would unregister first, and the dead client
  // would then stay in the set.
  registerClient(client);
  client->Start();
}

}  // namespace websocket
