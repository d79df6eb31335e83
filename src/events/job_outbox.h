#pragma once
// Agent jobs go through the table job_outbox: a service writes the job in
// the same transaction as the rows it changed, and the relay (Run) publishes
// and pushes the stored envelope bytes to Redis exactly as a direct push
// would, oldest first, deleting an entry only once Redis has taken it. So a
// job exists exactly when its change was committed, and one queued while
// Redis is down reaches its list late instead of never, also across a
// restart of the server.
//
// The relay is one task per process. An entry whose push went through but
// whose deletion did not is kept in memory and deleted before anything else
// is pushed, so a database hiccup does not push a job twice; only a server
// stopped between the push and the deletion pushes that entry again after
// its restart (the agent's handlers are safe to run twice).

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "core/duration.h"
#include "core/error.h"
#include "db/pool.h"
#include "events/event.h"
#include "events/redis_event_adapter.h"

namespace events {

// Whether a job is announced on its channels before it is pushed, fixed per
// job type (file uploads, archives and nginx actions are only pushed).
enum class Delivery { Announce, PushOnly };

struct JobRelayOptions {
  // A wake-up after each commit makes the normal case immediate; the poll
  // only covers entries written by another process or a missed wake-up.
  core::Duration poll = std::chrono::seconds(1);
  core::Duration backoffMin = std::chrono::milliseconds(100);
  core::Duration backoffMax = std::chrono::seconds(5);
  // The job lists' own expiry: an entry that waited longer would have been
  // deleted with its list by Redis.
  core::Duration maxAge = std::chrono::hours(24);
  core::Duration pruneEvery = std::chrono::seconds(60);
  int batch = 100;
};

class JobOutbox {
 public:
  JobOutbox(boost::asio::any_io_executor ex, std::shared_ptr<db::Pool> pool, RedisEventAdapter& redis,
            JobRelayOptions opts = {});

  // Writes the job inside the caller's transaction; after its Commit the
  // caller calls Wake.
  boost::asio::awaitable<core::Status> Add(db::Tx& tx, const Event& e, Delivery how);
  // Writes the job on its own (for jobs that change no row) and wakes the
  // relay.
  boost::asio::awaitable<core::Status> Add(const Event& e, Delivery how);
  // Tells the relay that an entry was committed. Never blocks; wake-ups
  // that come while one is pending are merged.
  void Wake();

  // The relay, for the life of the process.
  boost::asio::awaitable<void> Run();
  // Entries the relay has handed to Redis since the start (tests).
  int64_t Relayed() const { return relayed_.load(); }

 private:
  struct Entry {
    std::string id, type, nodeID, envelope;
    bool announce = false;
  };
  // One pass: pending deletions, expired entries, then one batch. Returns
  // whether it made progress (true: look again at once), or the failure.
  boost::asio::awaitable<core::Result<bool>> pass();
  boost::asio::awaitable<core::Status> deletePushed();
  boost::asio::awaitable<core::Status> pruneExpired();
  boost::asio::awaitable<bool> waitForWork(core::Duration d);

  using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  std::shared_ptr<db::Pool> pool_;
  RedisEventAdapter& redis_;
  JobRelayOptions opts_;
  WakeChannel wake_;
  std::vector<std::string> pushed_;  // relay task only
  std::chrono::steady_clock::time_point nextPrune_{};
  std::atomic<int64_t> relayed_{0};
};

}  // namespace events
