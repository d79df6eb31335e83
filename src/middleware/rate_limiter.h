#pragma once
// Per-client token buckets for the login route: `rate` tokens per second up
// to `burst`; a new client starts with a full bucket. Clients are counted by
// network (http::ClientNetworkKey: an IPv6 client by its /64). A bucket that
// has filled up again behaves exactly like a new one, so such entries are
// dropped now and then: the table holds only clients seen in the last few
// refill times, however many addresses pass by.

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/context.h"

namespace middleware {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double rate, int burst, Clock::time_point now = Clock::now());
  bool Allow(Clock::time_point now = Clock::now());
  // True when the bucket has refilled to its burst by `now`.
  bool Full(Clock::time_point now) const;

 private:
  double tokensAt(Clock::time_point now) const;

  double rate_;
  double burst_;
  double tokens_;
  Clock::time_point last_;
};

class RateLimiter {
 public:
  using Clock = TokenBucket::Clock;
  RateLimiter(double rate, int burst);
  // Takes one token for the client; false when its bucket is empty.
  bool Allow(const std::string& client, Clock::time_point now = Clock::now());
  // The route middleware: 429 {"error": "rate limit exceeded"} when empty.
  http::Handler Middleware();
  // Clients held right now (for tests).
  size_t Size() const;

 private:
  void sweep(Clock::time_point now);

  // Buckets are plain values under the one lock: a token is taken in the
  // same short critical section as the lookup.
  std::unordered_map<std::string, TokenBucket> visitors_;
  mutable std::shared_mutex mu_;
  double rate_;
  int burst_;
  Clock::duration refill_;  // time for an empty bucket to fill up
  Clock::time_point lastSweep_;
};

}  // namespace middleware
