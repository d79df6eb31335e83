#pragma once
// Per-resource locks: jobs of different types that touch the same site,
// the same hosting user, nginx's configuration or MariaDB run one at a
// time, while jobs on different things run side by side.
//
// A job takes all the locks it needs in one Acquire call. The set is taken
// in one fixed order (by kind: user, site, nginx, mariadb; then by name),
// so two jobs that need overlapping sets can never wait on each other in a
// circle. A job that learns of another resource only after reading its row
// (the site's owner, say) releases its set and acquires the larger one.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/async_mutex.h"

namespace agent {

struct LockKey {
  enum class Kind { kUser = 0, kSite = 1, kNginx = 2, kMariaDB = 3 };
  Kind kind;
  std::string name;  // the user name or site id; empty for nginx and MariaDB

  static LockKey User(std::string name) { return {Kind::kUser, std::move(name)}; }
  static LockKey Site(std::string id) { return {Kind::kSite, std::move(id)}; }
  static LockKey Nginx() { return {Kind::kNginx, {}}; }
  static LockKey MariaDB() { return {Kind::kMariaDB, {}}; }

  friend auto operator<=>(const LockKey&, const LockKey&) = default;
  std::string Text() const;  // "user:alice", "site:<id>", "nginx", "mariadb"
};

class Locks {
 public:
  class Entry;  // one resource's lock

  // Held until destroyed; releases in the reverse order of taking.
  class Held {
   public:
    Held() = default;
    Held(Held&& o) noexcept;
    Held& operator=(Held&&) noexcept;
    ~Held();
    void Release();
    const std::vector<LockKey>& Keys() const { return keys_; }

   private:
    friend class Locks;
    Locks* owner_ = nullptr;
    std::vector<LockKey> keys_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::vector<core::AsyncMutex::Lock> locks_;
  };

  Locks();
  ~Locks();
  Locks(const Locks&) = delete;
  Locks& operator=(const Locks&) = delete;

  // Waits for every key (duplicates count once), in the fixed order.
  boost::asio::awaitable<Held> Acquire(std::vector<LockKey> keys);

  // Resources locked or waited for right now (entries are dropped when no
  // one holds or waits for them).
  size_t Size() const;

 private:
  std::shared_ptr<Entry> entry(const LockKey& k);
  void drop(const LockKey& k, const std::shared_ptr<Entry>& e);

  mutable std::mutex mu_;
  std::map<LockKey, std::shared_ptr<Entry>> table_;
};

}  // namespace agent
