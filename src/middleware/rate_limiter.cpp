/*
 * Limits requests with one token bucket per client key, refilled by arithmetic at the moment of
 * use instead of by a timer. The middleware asks the limiter, which under its lock sweeps out full
 * buckets when due, then finds or creates the client's bucket and takes a token.
 */
#include "middleware/rate_limiter.h"

#include <algorithm>

#include "http/client_key.h"

namespace middleware {

TokenBucket::TokenBucket(double rate, int burst, Clock::time_point now)
    : rate_(rate), burst_(burst), tokens_(burst), last_(now) {}

double TokenBucket::tokensAt(Clock::time_point now) const {
  // Callers read the clock before they get the lock, so times can arrive out of order; an earlier
  // one adds nothing.
  if (now <= last_) return tokens_;
  std::chrono::duration<double> elapsed = now - last_;
  // At rate 0.5 and burst 5, a bucket with 1 token holds 3 after 4 seconds and 5, not 11, after
  // 20.
  return std::min(burst_, tokens_ + elapsed.count() * rate_);
}

bool TokenBucket::Allow(Clock::time_point now) {
  tokens_ = tokensAt(now);
  // Never moved back, or the same stretch of time would be credited twice.
  if (now > last_) last_ = now;
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

bool TokenBucket::Full(Clock::time_point now) const { return tokensAt(now) >= burst_; }

// Burst 5 at rate 0.5 gives a refill time of 10 seconds; a rate of zero or less gives the maximum,
// which turns sweeping off.
RateLimiter::RateLimiter(double rate, int burst)
    : rate_(rate),
      burst_(burst),
      refill_(rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(burst / rate))
                       : Clock::duration::max()),
      lastSweep_(Clock::now()) {}

bool RateLimiter::Allow(const std::string& client, Clock::time_point now) {
  std::unique_lock lock(mu_);
  // One sweep per refill time: each entry is looked at a bounded number of
  // times after its last request, so the work is constant per request.
  if (refill_ != Clock::duration::max() && now - lastSweep_ >= refill_) sweep(now);
  auto it = visitors_.try_emplace(http::ClientNetworkKey(client), rate_, burst_, now).first;
  return it->second.Allow(now);
}

void RateLimiter::sweep(Clock::time_point now) {
  std::erase_if(visitors_, [&](const auto& entry) { return entry.second.Full(now); });
  lastSweep_ = now;
}

size_t RateLimiter::Size() const {
  std::shared_lock lock(mu_);
  return visitors_.size();
}

http::Handler RateLimiter::Middleware() {
  // Captures the limiter itself, which must outlive the handler.
  return [this](http::Context& c) -> boost::asio::awaitable<void> {
    if (!Allow(c.ClientIP())) {
      c.AbortWithError(429, "rate limit exceeded");
      co_return;
    }
    co_await c.Next();
  };
}

}  // namespace middleware
