#include "http/connection_limit.h"

#include <cstring>
#include <string_view>

namespace http {

namespace {
constexpr auto kLogEvery = std::chrono::seconds(1);
// The refusal log's table is pruned of entries older than kLogEvery once it
// holds this many: a flood from many addresses cannot grow it for good.
constexpr size_t kLoggedPruneAt = 1024;
}  // namespace

std::shared_ptr<ConnectionLimiter> ConnectionLimiter::Create(size_t maxTotal, size_t maxPerClient) {
  return std::shared_ptr<ConnectionLimiter>(new ConnectionLimiter(maxTotal, maxPerClient));
}

size_t ConnectionLimiter::KeyHash::operator()(const Key& k) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// IPv4 clients and IPv4-mapped IPv6 clients are the same address.
ConnectionLimiter::Key ConnectionLimiter::keyOf(const boost::asio::ip::address& a) {
  Key k{};
  if (a.is_v4()) {
    k = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, a.to_v4()).to_bytes();
  } else {
    k = a.to_v6().to_bytes();
  }
  return k;
}

bool ConnectionLimiter::shouldLog(const Key& k, Clock::time_point now) {
  if (logged_.size() >= kLoggedPruneAt) std::erase_if(logged_, [&](const auto& e) { return now - e.second >= kLogEvery; });
  auto [it, fresh] = logged_.try_emplace(k, now);
  if (fresh) return true;
  if (now - it->second < kLogEvery) return false;
  it->second = now;
  return true;
}

ConnectionLimiter::Ticket ConnectionLimiter::Acquire(const boost::asio::ip::address& client, Refusal& refusal,
                                                     Clock::time_point now) {
  const Key k = keyOf(client);
  std::lock_guard lock(mu_);
  if (total_.load(std::memory_order_relaxed) >= maxTotal_) {
    refusal = {false, shouldLog(k, now)};
    return {};
  }
  auto [it, fresh] = open_.try_emplace(k, 0);
  if (it->second >= maxPerClient_) {
    refusal = {true, shouldLog(k, now)};
    return {};
  }
  ++it->second;
  total_.fetch_add(1, std::memory_order_relaxed);
  return Ticket(shared_from_this(), k);
}

size_t ConnectionLimiter::OpenFrom(const boost::asio::ip::address& client) const {
  std::lock_guard lock(mu_);
  auto it = open_.find(keyOf(client));
  return it == open_.end() ? 0 : it->second;
}

void ConnectionLimiter::release(const Key& k) {
  std::lock_guard lock(mu_);
  auto it = open_.find(k);
  if (it == open_.end()) return;  // cannot happen: every ticket was counted
  if (--it->second == 0) open_.erase(it);
  total_.fetch_sub(1, std::memory_order_relaxed);
}

void ConnectionLimiter::Ticket::release() {
  if (!owner_) return;
  owner_->release(key_);
  owner_.reset();
}

}  // namespace http
