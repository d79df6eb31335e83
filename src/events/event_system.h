#pragma once
// The in-process fan-out of what the node agent reports: the queue, the bus
// with its workers, the router and the seven handlers, assembled once at
// start-up. The metrics services publish through Publish.

#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/pool.h"
#include "events/event_broadcaster.h"
#include "events/event_bus.h"
#include "events/event_queue.h"
#include "events/handlers.h"
#include "events/redis_event_adapter.h"
#include "redis/client.h"

namespace events {

// Overflow lists of the event system keep at most this many events each.
inline constexpr int64_t kOverflowListLimit = 10000;

// The limits of Shutdown: how long the workers go on taking events off the
// queue, how long a worker may still take over the event in its hands, and
// how long moving the rest to Redis may take. Row inserts have their own
// limit (kHandlerTimeout), which Shutdown waits out.
struct ShutdownLimits {
  core::Duration drain = std::chrono::seconds(5);
  core::Duration workers = kHandlerTimeout + std::chrono::seconds(1);
  core::Duration move = std::chrono::seconds(10);
};

class EventSystem {
 public:
  // Builds the overflow store ("events:", "events_channel:", 24 h, batch
  // 100), the queue of 10000 events, the bus, the router and the handlers,
  // and registers every handler with the bus and the router. The channel of
  // the queue lives on `ex`. The hub may be null (the broadcaster then
  // fails each event).
  EventSystem(boost::asio::any_io_executor ex, std::shared_ptr<redis::Client> redis,
              std::shared_ptr<db::Pool> pool, EventBroadcaster* hub, DatabaseWriterOptions writerOpts = {});

  // Starts n bus workers on the executor.
  void Start(int n, boost::asio::any_io_executor ex);
  boost::asio::awaitable<core::Status> Publish(Event e) { return Bus.Publish(std::move(e)); }

  // Ends the pipeline for good without losing what it holds: later events
  // go straight to the Redis overflow lists, the workers process what the
  // queue still holds within limits.drain, then stop; whatever is left is
  // moved to the overflow lists; and the running row inserts are waited
  // for within their own limit. Logs what it did.
  boost::asio::awaitable<void> Shutdown(ShutdownLimits limits = {});

  std::unique_ptr<RedisEventAdapter> Redis;
  EventQueue Queue;
  EventBus Bus;
  EventRouter Router;
  std::vector<std::unique_ptr<EventHandler>> Workers;
};

std::unique_ptr<EventSystem> NewEventSystem(boost::asio::any_io_executor ex,
                                            std::shared_ptr<redis::Client> redis,
                                            std::shared_ptr<db::Pool> pool, EventBroadcaster* hub,
                                            DatabaseWriterOptions writerOpts = {});

}  // namespace events
