#pragma once
// The one envelope of agent jobs, in-process events and the Redis overflow,
// and its JSON form (key order and omission rules are part of the contract
// with the node agent).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"

namespace events {

using EventType = std::string;

enum Priority : int64_t {
  PriorityLow = 0,
  PriorityNormal = 1,
  PriorityHigh = 2,
  PriorityCritical = 3,
};

struct Event {
  EventType Type;
  std::string ID;
  int64_t Priority = PriorityLow;
  core::Time Timestamp;
  std::string SourceID;
  std::string NodeID;                           // omitted when empty
  std::optional<std::string> UserID;            // omitted when absent
  std::optional<std::string> SiteID;            // omitted when absent
  std::optional<boost::json::object> Payload;   // null when absent
  std::optional<boost::json::object> Metadata;  // omitted when absent or empty
  int64_t RetryCount = 0;                       // omitted when 0
  int64_t MaxRetries = 0;                       // omitted when 0

  // How the envelope is written, not part of its JSON form. Producers whose
  // events are stamped in UTC set TimestampUTC; the timestamp is otherwise
  // written with the server's local offset.
  bool TimestampUTC = false;
  // The payload is written with its keys as the producer built them, for
  // producers that mix maps (whose keys they add in byte order) with
  // records (whose keys keep their field order). Otherwise every object of
  // the payload lists its keys in byte order.
  bool PayloadAsBuilt = false;
};

// The envelope of an in-process event about a node's report: id
// "evt_<Unix time in ns>_<ns within the second of a second clock reading>",
// normal priority, stamped now in UTC, source and node the reporting node.
Event NewNodeReportEvent(std::string type, const std::string& nodeID);

boost::json::object ToJson(const Event& e);
// The payload as ToJson writes it (null when absent).
boost::json::value PayloadJson(const Event& e);
std::string Marshal(const Event& e);
// Keys the envelope does not define are ignored; a missing key leaves its
// field at the zero value; a value of the wrong type is an error.
core::Result<Event> Unmarshal(std::string_view text);

}  // namespace events
