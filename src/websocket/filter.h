#pragma once
// What a WebSocket client receives: every client starts with All set, and a
// "subscribe" message can add event types and node ids or set All again.

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace websocket {

// Entries beyond this many per set are ignored, so that a client cannot
// grow the server's memory with subscribe messages.
inline constexpr size_t kMaxFilterEntries = 256;

struct ClientEventFilter {
  std::set<std::string, std::less<>> EventTypes;
  std::set<std::string, std::less<>> NodeIDs;
  bool All = true;

  bool Matches(std::string_view type, std::string_view nodeID) const;
};

enum class SubscribeResult { kIgnored, kAll, kUpdated };

// Applies one message from the client: only {"type": "subscribe", ...}
// changes the filter. "all": true sets All; otherwise the string elements of
// "event_types" and "node_ids" are added and All stays as it is.
SubscribeResult ApplyClientMessage(ClientEventFilter& f, const boost::json::object& msg);

}  // namespace websocket
