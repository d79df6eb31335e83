/*
 * Run repeats pass while rows remain, then sleeps in waitForWork until Wake or the poll timer ends
 * the pause. The ids in pushed_ link the two stores: one enters when Redis has accepted its
 * envelope and leaves with a successful DELETE. The first relay error ends the batch and travels
 * up to Run, where the pause is decided. pushed_ and nextPrune_ have no lock, so two passes must
 * not overlap; Add and Wake touch neither.
 */
#include "events/job_outbox.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"

namespace events {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kInsert =
    "INSERT INTO job_outbox (event_type, node_id, envelope, announce) VALUES ($1, $2, $3, $4::boolean)";

// Whole seconds, at least 1: 1500 ms gives "1", and so does 200 ms, where "0" would move the
// expiry limit to now().
std::string ageSeconds(core::Duration d) {
  return std::to_string(std::max<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 1));
}

}  // namespace

// The channel buffers one message, so a wake-up sent during a pass is kept for the next wait.
// redis is held by reference and must outlive this object.
JobOutbox::JobOutbox(asio::any_io_executor ex, std::shared_ptr<db::Pool> pool, RedisEventAdapter& redis,
                     JobRelayOptions opts)
    : pool_(std::move(pool)), redis_(redis), opts_(opts), wake_(std::move(ex), 1) {}

// No Wake here: the relay cannot see the row before the commit and would use up the signal for
// nothing.
asio::awaitable<core::Status> JobOutbox::Add(db::Tx& tx, const Event& e, Delivery how) {
  std::string envelope = Marshal(e);
  auto st = co_await tx.Exec(kInsert, e.Type, e.NodeID, envelope, how == Delivery::Announce);
  if (!st) co_return core::FailWrap("store agent job: ", st.error());
  co_return core::Status{};
}

asio::awaitable<core::Status> JobOutbox::Add(const Event& e, Delivery how) {
  std::string envelope = Marshal(e);
  auto st = co_await pool_->Exec(kInsert, e.Type, e.NodeID, envelope, how == Delivery::Announce);
  if (!st) co_return core::FailWrap("store agent job: ", st.error());
  Wake();
  co_return core::Status{};
}

void JobOutbox::Wake() { (void)wake_.try_send(boost::system::error_code{}); }

asio::awaitable<bool> JobOutbox::waitForWork(core::Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // The side that finishes first cancels the other. Index 0 is the channel, so true means a
  // wake-up and false the timer.
  auto r = co_await (wake_.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0;
}

// Repeating this after a lost reply is harmless, since ids already gone match no row. The list is
// cleared only on success.
asio::awaitable<core::Status> JobOutbox::deletePushed() {
  if (pushed_.empty()) co_return core::Status{};
  auto st = co_await pool_->Exec("DELETE FROM job_outbox WHERE id = ANY($1::bigint[])", pushed_);
  if (!st) co_return core::FailWrap("delete relayed agent jobs: ", st.error());
  pushed_.clear();
  co_return core::Status{};
}

// nextPrune_ moves only after a successful DELETE, so a failed one is tried again on the next
// pass. Between prunings an entry may exceed maxAge by about pruneEvery and still be relayed.
asio::awaitable<core::Status> JobOutbox::pruneExpired() {
  auto now = std::chrono::steady_clock::now();
  if (now < nextPrune_) co_return core::Status{};
  static const std::string sql =
      "DELETE FROM job_outbox WHERE created_at < now() - make_interval(secs => $1::bigint) "
      "RETURNING event_type, envelope::json->>'id', created_at";
  auto rows = co_await pool_->Query(sql, ageSeconds(opts_.maxAge));
  if (!rows) co_return core::FailWrap("drop expired agent jobs: ", rows.error());
  for (const auto& row : *rows)
    logx::Printf("Dropped agent job older than {}: type={} id={} queued={}", core::FormatDuration(opts_.maxAge),
                 row.String(0), row.String(1), row.Raw(2));
  nextPrune_ = now + opts_.pruneEvery;
  co_return core::Status{};
}

asio::awaitable<core::Result<bool>> JobOutbox::pass() {
  // Pushed entries go first: selecting again before they are deleted would
  // push them a second time.
  if (auto st = co_await deletePushed(); !st) co_return std::unexpected(st.error());
  if (auto st = co_await pruneExpired(); !st) co_return std::unexpected(st.error());

  auto rows = co_await pool_->Query(
      "SELECT id::text, event_type, node_id, envelope, announce FROM job_outbox ORDER BY id LIMIT $1::bigint",
      static_cast<int64_t>(opts_.batch));
  if (!rows) co_return core::FailWrap("read agent jobs: ", rows.error());
  if (rows->empty()) co_return false;

  core::Status failed;
  for (const auto& row : *rows) {
    Entry e{row.String(0), row.String(1), row.String(2), row.String(3), row.Bool(4)};
    // As a direct hand-over did: the announcement first, then the push.
    if (e.announce) {
      if (auto st = co_await redis_.PublishEncoded(e.type, e.nodeID, e.envelope); !st) {
        failed = std::unexpected(st.error());
        break;
      }
    }
    // Stopping at the first failure keeps the order, as no later entry overtakes this one. If its
    // announcement already went out, the next pass announces it again.
    if (auto st = co_await redis_.PushEncoded(e.type, std::move(e.envelope)); !st) {
      failed = std::unexpected(st.error());
      break;
    }
    pushed_.push_back(std::move(e.id));
    relayed_.fetch_add(1);
  }
  // Delete what Redis took even when a later entry failed; a failed
  // deletion stays in pushed_ for the next pass.
  auto del = co_await deletePushed();
  if (!failed) co_return std::unexpected(failed.error());
  if (!del) co_return std::unexpected(del.error());
  // Also true for a partly filled batch: 250 rows at 100 per batch take three passes, and a fourth
  // finds none and lets Run wait.
  co_return true;
}

asio::awaitable<void> JobOutbox::Run() {
  core::Duration backoff = opts_.backoffMin;
  bool failing = false;
  for (;;) {
    auto r = co_await pass();
    if (!r) {
      logx::Printf("Agent job relay: {} (next try in {})", r.error().text, core::FormatDuration(backoff));
      failing = true;
      // Wake-ups are of no use while Redis or PostgreSQL is away: only the
      // timer ends the pause.
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // With the defaults the pauses are 100, 200, 400 ms and so on up to 3200, then 5000 ms; one
      // successful pass returns to 100.
      backoff = std::min(backoff * 2, opts_.backoffMax);
      continue;
    }
    if (failing) {
      logx::Printf("Agent job relay: running again");
      failing = false;
    }
    backoff = opts_.backoffMin;
    if (!*r) co_await waitForWork(opts_.poll);
  }
}

}  // namespace events
