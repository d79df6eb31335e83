#include "agent/locks.h"

#include <algorithm>

#include "core/async_mutex.h"

namespace agent {

class Locks::Entry {
 public:
  core::AsyncMutex mutex;
  int users = 0;  // holders and waiters; guarded by Locks::mu_
};

std::string LockKey::Text() const {
  switch (kind) {
    case Kind::kUser: return "user:" + name;
    case Kind::kSite: return "site:" + name;
    case Kind::kNginx: return "nginx";
    case Kind::kMariaDB: return "mariadb";
  }
  return "?";
}

Locks::Locks() = default;
Locks::~Locks() = default;

std::shared_ptr<Locks::Entry> Locks::entry(const LockKey& k) {
  std::lock_guard g(mu_);
  auto& e = table_[k];
  if (!e) e = std::make_shared<Entry>();
  ++e->users;
  return e;
}

void Locks::drop(const LockKey& k, const std::shared_ptr<Entry>& e) {
  std::lock_guard g(mu_);
  if (--e->users == 0) table_.erase(k);
}

size_t Locks::Size() const {
  std::lock_guard g(mu_);
  return table_.size();
}

boost::asio::awaitable<Locks::Held> Locks::Acquire(std::vector<LockKey> keys) {
  // The one fixed order: every job climbs the same ladder, so no two can
  // each hold a rung the other waits for.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  Held h;
  h.owner_ = this;
  for (auto& k : keys) {
    auto e = entry(k);
    h.keys_.push_back(k);
    h.entries_.push_back(e);
    // On cancellation Held's destructor releases what was taken so far and
    // drops the entry counted above.
    auto lock = co_await e->mutex.Acquire();
    h.locks_.push_back(std::move(lock));
  }
  co_return h;
}

Locks::Held::Held(Held&& o) noexcept
    : owner_(o.owner_), keys_(std::move(o.keys_)), entries_(std::move(o.entries_)), locks_(std::move(o.locks_)) {
  o.owner_ = nullptr;
}

Locks::Held& Locks::Held::operator=(Held&& o) noexcept {
  if (this != &o) {
    Release();
    owner_ = o.owner_;
    keys_ = std::move(o.keys_);
    entries_ = std::move(o.entries_);
    locks_ = std::move(o.locks_);
    o.owner_ = nullptr;
  }
  return *this;
}

Locks::Held::~Held() { Release(); }

void Locks::Held::Release() {
  if (owner_ == nullptr) return;
  // Locks taken, newest first; then the bookkeeping of every entry counted
  // (one may have been waited for only, when the wait was cancelled).
  while (!locks_.empty()) locks_.pop_back();
  for (size_t i = entries_.size(); i-- > 0;) owner_->drop(keys_[i], entries_[i]);
  entries_.clear();
  keys_.clear();
  owner_ = nullptr;
}

}  // namespace agent
