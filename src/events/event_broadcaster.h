#pragma once
// Where the broadcast handler hands every event: in the server the WebSocket
// hub (app/ connects the two), so that events does not depend on websocket.

#include <string_view>

#include <boost/json/value.hpp>

#include "core/time.h"

namespace events {

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Queues the event for every interested client; never waits.
  virtual void BroadcastEvent(std::string_view type, std::string_view eventID, std::string_view nodeID,
                              core::Time ts, const boost::json::value& payload) = 0;
};

}  // namespace events
