/*
 * Takes jobs from Redis queues, one queue per job type, and runs each through its handler. Run
 * starts a typeLoop for each type and a single wakeLoop; typeLoop calls Step until the queue is
 * empty, then sleeps until its poll timer fires or wakeLoop passes on a published message. Step
 * parks a job in a processing list and removes it only after handle has succeeded, so an
 * interrupted job is run again. The loops share the channels in wakes_ and the flag stopping_,
 * which Stop sets to end them.
 */
#include "agent/consumer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "events/event.h"

namespace agent {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// as_tuple returns the timer's error as a value, so the wait does not throw it.
asio::awaitable<void> pause(core::Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The case of the key is ignored. "password", "secret" and "token" match anywhere in it, so
// "DB_Password" is caught, while "private_key", "privkey" and "key_pem" must be the whole key.
bool secretKey(std::string_view key) {
  const std::string k = core::LowerASCII(key);
  return k == "private_key" || k.find("password") != std::string::npos ||
         k.find("secret") != std::string::npos || k.find("token") != std::string::npos ||
         k == "privkey" || k == "key_pem";
}

// Replaces the whole value under a matching key, even an object or array, and otherwise descends.
// A null stays, which shows that no value was set.
void scrub(boost::json::value& v) {
  if (auto* o = v.if_object()) {
    for (auto& kv : *o) {
      if (secretKey(kv.key()) && !kv.value().is_null()) kv.value() = "[redacted]";
      else scrub(kv.value());
    }
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) scrub(e);
  }
}

}  // namespace

std::shared_ptr<redis::Client> NewConsumerRedis(redis::Options o) {
  // Step depends on LMOVE not being resent by the client: a second send could move another job.
  o.max_retries = -1;
  return redis::Client::Create(std::move(o));
}

std::optional<std::string> ScrubJobText(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return std::nullopt;
  scrub(v);
  return json::Serialize(v);
}

Consumer::Consumer(std::shared_ptr<redis::Client> redis, const Registry& registry, JobEnv env,
                   ConsumerOptions opts)
    : redis_(std::move(redis)), registry_(registry), env_(env), opts_(opts) {
  // The set of types is fixed here; a type registered later gets neither a loop nor a
  // subscription. A capacity of one is enough: a signal sent while the loop is busy is kept, and
  // further ones merge into it.
  for (const auto& type : registry_.Types())
    wakes_.emplace(type, std::make_unique<Wake>(asio::system_executor(), 1));
}

Consumer::~Consumer() = default;

void Consumer::Stop() {
  // Set before the signals go out, so that a loop woken by one sees the flag and ends.
  stopping_ = true;
  for (auto& [type, w] : wakes_) w->try_send(boost::system::error_code{});
  std::lock_guard g(subMu_);
  if (sub_ != nullptr) sub_->Close();
}

// Returns true when a job was handled, false when the queue was empty, and an error when the job
// has to be tried again. The type is taken by value because a coroutine may outlive its caller's
// argument.
asio::awaitable<core::Result<bool>> Consumer::Step(std::string type) {
  const std::string proc = kProcessingPrefix + type;
  const std::string queue = kQueuePrefix + type;
  std::string element;
  // A job left by a failed or interrupted round comes first. LMOVE below pushes on the left, so
  // the oldest entry is at index -1.
  auto cur = co_await redis_->Command("LINDEX", proc, "-1");
  if (!cur) co_return core::FailWrap("read " + proc + ": ", std::move(cur.error()));
  if (!cur->IsNil()) {
    element = std::move(cur->str);
  } else {
    // Sent once. Should its answer be lost, the next round finds the moved
    // element in the processing list rather than moving a second one.
    auto moved = co_await redis_->Command("LMOVE", queue, proc, "RIGHT", "LEFT");
    if (!moved) co_return core::FailWrap("move from " + queue + ": ", std::move(moved.error()));
    if (moved->IsNil()) co_return false;
    element = std::move(moved->str);
  }

  auto st = co_await handle(type, element);
  if (!st) co_return std::unexpected(std::move(st.error()));

  // The rows are written: only now does the job leave Redis. A failure here
  // repeats the job, which handlers are made to bear.
  auto rem = co_await redis_->Command("LREM", proc, "-1", element);
  if (!rem) co_return core::FailWrap("remove from " + proc + ": ", std::move(rem.error()));
  ++handled_;
  co_return true;
}

// Success means the element may leave the processing list, either because its handler succeeded or
// because it was dead-lettered. An error keeps it there for the next round.
asio::awaitable<core::Status> Consumer::handle(const std::string& type, const std::string& element) {
  auto ev = events::Unmarshal(element);
  if (!ev) co_return co_await deadLetter(type, element, "not a job envelope: " + ev.error().text);
  // The handler is chosen by the queue's type, so an envelope of another type must not reach it.
  if (ev->Type != type)
    co_return co_await deadLetter(type, element, "envelope of type \"" + logx::Escaped(ev->Type) + "\"");
  JobHandler* h = registry_.Find(type);
  if (h == nullptr) co_return core::Fail("no handler for " + type);  // Types() lists only handled ones

  JobContext ctx{*ev, env_.Db, env_.Run, env_.Host, env_.Programs, env_.Lock, env_.Config};
  core::Status st;
  // An exception becomes an ordinary error here; otherwise it would end this type's loop instead
  // of leading to a retry.
  try {
    st = co_await h->Handle(ctx);
  } catch (const std::exception& e) {
    st = core::Fail(std::string("handler threw: ") + e.what());
  }
  if (!st) co_return core::FailWrap("job " + logx::Escaped(ev->ID) + " of " + type + ": ", std::move(st.error()));
  co_return core::Status{};
}

asio::awaitable<core::Status> Consumer::deadLetter(const std::string& type, const std::string& element,
                                                   const std::string& reason) {
  const std::string queue = kQueuePrefix + type;
  boost::json::object entry;
  entry["list"] = queue;
  entry["reason"] = reason;
  entry["dead_at"] = core::FormatRFC3339UTC(core::Time::Now());
  // The size of the original element, recorded even when its text is not kept.
  entry["bytes"] = static_cast<int64_t>(element.size());
  // A text that is not JSON has no keys to tell its secrets by: it is not
  // kept at all.
  if (auto scrubbed = ScrubJobText(element)) entry["element"] = *scrubbed;
  else entry["element"] = nullptr;
  // New entries go in at the head and LTRIM's end index is inclusive, so the newest kDeadListMax
  // entries remain and the oldest drop off.
  std::vector<std::vector<std::string>> cmds = {
      {"LPUSH", kDeadList, json::Serialize(entry)},
      {"LTRIM", kDeadList, "0", std::to_string(kDeadListMax - 1)},
  };
  auto r = co_await redis_->Pipeline(std::move(cmds));
  if (!r) co_return core::FailWrap("dead-letter: ", std::move(r.error()));
  // A pipeline can succeed as a whole while one of its commands was refused, so each reply is
  // checked.
  for (const auto& rep : *r)
    if (rep.IsError()) co_return core::Fail("dead-letter: " + rep.str);
  logx::Printf("agent: moved an element of {} to {}: {} ({} bytes)", queue, kDeadList, reason, element.size());
  co_return core::Status{};
}

asio::awaitable<void> Consumer::typeLoop(std::string type) {
  Wake& wake = *wakes_.at(type);
  auto ex = co_await asio::this_coro::executor;
  core::Duration retryPause = opts_.RetryPauseMin;
  int shortRetries = 0;
  while (!stopping_) {
    auto r = co_await Step(type);
    if (!r) {
      logx::Printf("agent: {} (again in {})", r.error().text, core::FormatDuration(retryPause));
      co_await pause(retryPause);
      // Doubles after each failure up to the maximum: bounds of 1s and 30s would give 1, 2, 4, 8,
      // 16, 30, 30. Any Step without an error resets it, even on an empty queue.
      retryPause = std::min(retryPause * 2, opts_.RetryPauseMax);
      continue;
    }
    retryPause = opts_.RetryPauseMin;
    if (*r) {
      shortRetries = 0;
      continue;
    }
    // After a wake-up the queue is looked at again a few times, in case the message arrived ahead
    // of its job. With WakeRetries at 3, an empty queue is tried at once and then three more times
    // before the loop goes back to waiting.
    if (shortRetries > 0) {
      --shortRetries;
      co_await pause(opts_.WakeRetryPause);
      continue;
    }
    asio::steady_timer timer(ex, opts_.PollInterval);
    // Whichever finishes first cancels the other; index 0 is the signal, which Stop sends as well.
    auto woke = co_await (wake.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 0) shortRetries = opts_.WakeRetries;
  }
}

// Only shortens the wait: a lost message delays a job until the next poll, since typeLoop looks at
// the queue itself.
asio::awaitable<void> Consumer::wakeLoop() {
  std::vector<std::string> channels;
  for (const auto& [type, w] : wakes_) channels.push_back(kChannelPrefix + type);
  if (channels.empty()) co_return;
  while (!stopping_) {
    auto sub = co_await redis_->Subscribe(channels);
    if (!sub) {
      co_await pause(opts_.PollInterval);
      continue;
    }
    {
      std::lock_guard g(subMu_);
      // Lets Stop close the subscription and so end a pending Next. If Stop ran before this point,
      // the inner loop sees stopping_ and does not start.
      sub_ = sub->get();
    }
    while (!stopping_) {
      auto m = co_await (*sub)->Next();
      if (!m) {
        if (stopping_) break;
        co_await pause(opts_.PollInterval);  // Redis away: the polls carry on meanwhile
        continue;
      }
      const std::string_view ch = m->channel;
      if (!ch.starts_with(kChannelPrefix)) continue;
      auto it = wakes_.find(std::string(ch.substr(std::string_view(kChannelPrefix).size())));
      if (it != wakes_.end()) it->second->try_send(boost::system::error_code{});
    }
    // Clears the pointer under the lock before the subscription is destroyed, so Stop cannot close
    // one that is gone.
    std::lock_guard g(subMu_);
    sub_ = nullptr;
  }
}

asio::awaitable<void> Consumer::Run() {
  auto ex = co_await asio::this_coro::executor;
  // Has room for one signal per task, three types making four, so no try_send finds it full and
  // the count below comes out right.
  Wake done(asio::system_executor(), wakes_.size() + 1);
  size_t tasks = 0;
  auto finished = [&done](std::exception_ptr e) {
    logx::PrintTaskFailure(e, "agent: consumer task ended");
    done.try_send(boost::system::error_code{});
  };
  for (const auto& [type, w] : wakes_) {
    asio::co_spawn(ex, typeLoop(type), finished);
    ++tasks;
  }
  asio::co_spawn(ex, wakeLoop(), finished);
  ++tasks;
  // Waits for every task, because they use this object and the local channel, which must both
  // outlive them.
  for (size_t i = 0; i < tasks; ++i) co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace agent
