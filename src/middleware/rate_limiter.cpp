/*
 * Limits requests per client: RateLimiter keeps one TokenBucket per address, and its middleware
 * answers 429 once that bucket holds less than one token.
 */
#include "middleware/rate_limiter.h"

#include <algorithm>

namespace middleware {

TokenBucket::TokenBucket(double rate, int burst)
    : rate_(rate), burst_(burst), tokens_(burst), last_(std::chrono::steady_clock::now()) {}

bool TokenBucket::Allow(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  // An older `now`, read before another caller took the lock, adds nothing; at rate 0.5, 4 seconds
  // add 2 tokens.
  if (now > last_) {
    std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    last_ = now;
  }
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool RateLimiter::Allow(const std::string& client) {
  std::shared_ptr<TokenBucket> bucket;
  {
    // Guards the map alone; the bucket locks itself, so clients don't wait on each other's refill.
    std::unique_lock lock(mu_);
    auto& slot = visitors_[client];
    if (!slot) slot = std::make_shared<TokenBucket>(rate_, burst_);
    bucket = slot;
  }
  return bucket->Allow();
}

http::Handler RateLimiter::Middleware() {
  return [this](http::Context& c) -> boost::asio::awaitable<void> {
    if (!Allow(c.ClientIP())) {
      c.AbortWithError(429, "rate limit exceeded");
      co_return;
    }
    co_await c.Next();
  };
}

}  // namespace middleware
