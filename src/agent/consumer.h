#pragma once
// The job consumer: one task per registered job type.
//
//   event_queue:<type>  --LMOVE RIGHT LEFT-->  qm-agent:processing:<type>
//
// The element stays in the processing list while its job runs and is
// removed (LREM) only once the handler answers that the rows are written.
// Every round starts by looking at the processing list's oldest element
// (its right end), so that
//   - at start, jobs cut short by a crash or a kill are repeated first;
//   - after a broken connection the move is never sent again blindly (had
//     it reached Redis, a second move would take the next job on top, and
//     a lost reply would leave the first unseen): the processing list is
//     read again, and whatever the first move did is found there.
// For that the consumer's Redis client must not retry by itself
// (max_retries < 0): NewConsumerRedis builds one.
//
// The announced channels ("event_channel:<type>") wake the task of their
// type; a slow poll covers messages missed while not subscribed and the
// types that are pushed only. A wake that finds the list empty tries again
// a few times shortly (the server publishes before it pushes).
//
// An element that is not a job envelope (not JSON, wrong types, a "type"
// other than its list's) cannot be handled by anyone: it goes to the
// dead-letter list "qm-agent:dead" with its secrets removed, and a log
// line says so. A handler's error (PostgreSQL or Redis away) leaves the
// job in the processing list; it runs again after a pause that grows to
// 30 s.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/job.h"
#include "agent/registry.h"
#include "core/duration.h"
#include "redis/client.h"

namespace agent {

inline constexpr const char* kQueuePrefix = "event_queue:";
inline constexpr const char* kChannelPrefix = "event_channel:";
inline constexpr const char* kProcessingPrefix = "qm-agent:processing:";
inline constexpr const char* kDeadList = "qm-agent:dead";

// The dead list keeps the newest this many entries.
inline constexpr int64_t kDeadListMax = 1000;

// Everything a handler is handed, shared by all jobs.
struct JobEnv {
  db::Pool& Db;
  Runner& Run;
  const Paths& Host;
  const Tools& Programs;
  Locks& Lock;
  const AgentConfig& Config;
};

struct ConsumerOptions {
  core::Duration PollInterval = std::chrono::seconds(5);
  core::Duration RetryPauseMin = std::chrono::seconds(1);
  core::Duration RetryPauseMax = std::chrono::seconds(30);
  // Short retries after a wake that found the list empty.
  int WakeRetries = 5;
  core::Duration WakeRetryPause = std::chrono::milliseconds(100);
};

// A Redis client for the consumer: the given settings without automatic
// retries.
std::shared_ptr<redis::Client> NewConsumerRedis(redis::Options o);

// Replaces the values of secret keys ("password", "private_key", anything
// with "password", "secret" or "token" in its name) anywhere in a JSON text
// by "[redacted]"; a text that is not JSON cannot be scrubbed and yields
// nullopt.
std::optional<std::string> ScrubJobText(std::string_view text);

class Consumer {
 public:
  Consumer(std::shared_ptr<redis::Client> redis, const Registry& registry, JobEnv env,
           ConsumerOptions opts = {});
  ~Consumer();

  // Runs every type's task and the wake-up subscription until Stop; a job
  // under way when Stop is called is finished first.
  boost::asio::awaitable<void> Run();
  void Stop();

  // One round for one type (what the task does between waits): the
  // processing list's oldest element if there is one, else one element moved
  // from the job list. true when an element was handled (or dead-lettered),
  // false when both lists were empty; an error when Redis failed or the
  // handler did (the element then stays in the processing list).
  boost::asio::awaitable<core::Result<bool>> Step(std::string type);

  // Jobs handled to the end, for tests and the log.
  int64_t Handled() const { return handled_.load(); }

 private:
  using Wake = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  boost::asio::awaitable<void> typeLoop(std::string type);
  boost::asio::awaitable<void> wakeLoop();
  boost::asio::awaitable<core::Status> handle(const std::string& type, const std::string& element);
  boost::asio::awaitable<core::Status> deadLetter(const std::string& type, const std::string& element,
                                                  const std::string& reason);

  std::shared_ptr<redis::Client> redis_;
  const Registry& registry_;
  JobEnv env_;
  ConsumerOptions opts_;
  std::map<std::string, std::unique_ptr<Wake>> wakes_;
  std::atomic<bool> stopping_{false};
  std::mutex subMu_;
  redis::Subscription* sub_ = nullptr;  // the wake-up subscription while open
  std::atomic<int64_t> handled_{0};
};

}  // namespace agent
