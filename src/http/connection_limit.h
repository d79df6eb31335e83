#pragma once
// The server's caps on open connections: in all, and per client address.
// One client that opens connections without end must not take the
// descriptors every other client needs; a connection beyond either cap is
// closed at once without an answer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

namespace http {

inline constexpr size_t kDefaultMaxConnections = 20000;
inline constexpr size_t kDefaultMaxConnectionsPerClient = 4096;

class ConnectionLimiter : public std::enable_shared_from_this<ConnectionLimiter> {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection's place under the caps, given back when the ticket goes
  // (the connection ended, however it ended). Empty when refused.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& o) noexcept : owner_(std::move(o.owner_)), key_(o.key_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::move(o.owner_);
        key_ = o.key_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    friend class ConnectionLimiter;
    using Key = std::array<uint8_t, 16>;
    Ticket(std::shared_ptr<ConnectionLimiter> owner, Key key) : owner_(std::move(owner)), key_(key) {}
    void release();
    std::shared_ptr<ConnectionLimiter> owner_;
    Key key_{};
  };

  // Why a connection was refused; `log` is false when this address had a
  // log line less than a second ago.
  struct Refusal {
    bool perClient = false;  // the address's cap, else the total one
    bool log = false;
  };

  static std::shared_ptr<ConnectionLimiter> Create(size_t maxTotal, size_t maxPerClient);

  // A ticket, or an empty one with the refusal filled in.
  Ticket Acquire(const boost::asio::ip::address& client, Refusal& refusal, Clock::time_point now = Clock::now());

  size_t Total() const { return total_.load(std::memory_order_relaxed); }
  size_t OpenFrom(const boost::asio::ip::address& client) const;
  size_t MaxTotal() const { return maxTotal_; }
  size_t MaxPerClient() const { return maxPerClient_; }

 private:
  using Key = Ticket::Key;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  ConnectionLimiter(size_t maxTotal, size_t maxPerClient) : maxTotal_(maxTotal), maxPerClient_(maxPerClient) {}
  static Key keyOf(const boost::asio::ip::address& a);
  bool shouldLog(const Key& k, Clock::time_point now);  // under mu_
  void release(const Key& k);

  const size_t maxTotal_;
  const size_t maxPerClient_;
  std::atomic<size_t> total_{0};
  mutable std::mutex mu_;
  std::unordered_map<Key, size_t, KeyHash> open_;                // addresses with open connections
  std::unordered_map<Key, Clock::time_point, KeyHash> logged_;  // last refusal line per address
};

}  // namespace http
