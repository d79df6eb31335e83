#pragma once
// Per-client token buckets for the login route: `rate` tokens per second up
// to `burst`; a new client starts with a full bucket. Entries live for the
// life of the process.

#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "http/context.h"

namespace middleware {

class TokenBucket {
 public:
  TokenBucket(double rate, int burst);
  bool Allow(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  std::mutex mu_;
  double rate_;
  double burst_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

class RateLimiter {
 public:
  RateLimiter(double rate, int burst) : rate_(rate), burst_(burst) {}
  // Takes one token for the client; false when its bucket is empty.
  bool Allow(const std::string& client);
  // The route middleware: 429 {"error": "rate limit exceeded"} when empty.
  http::Handler Middleware();

 private:
  std::unordered_map<std::string, std::shared_ptr<TokenBucket>> visitors_;
  std::shared_mutex mu_;
  double rate_;
  int burst_;
};

}  // namespace middleware
