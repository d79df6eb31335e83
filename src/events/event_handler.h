#pragma once
// What the bus calls for each event of a type that a handler accepts.
// Handlers are shared by every worker at once and must hold no per-event
// state.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "events/event.h"

namespace events {

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual bool CanHandle(const EventType& type) const = 0;
  // The event stays alive until the returned awaitable has finished.
  virtual boost::asio::awaitable<core::Status> Handle(const Event& e) = 0;
  virtual std::string Name() const = 0;
};

// The only types the bus ever holds handlers for, in registration order.
inline const std::vector<EventType>& KnownEventTypes() {
  static const std::vector<EventType> types{"traffic:metrics", "system:metrics", "sys_state:change",
                                            "alert:new", "server:online"};
  return types;
}

}  // namespace events
