#pragma once
// The live snapshot of a node's web server that the agent posts: its
// record, its JSON and the lenient reading of a posted (or stored) one.

#include <cstdint>
#include <string>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"

namespace models {

// The live snapshot the agent posts, stored as JSON in Redis with every key
// in this order. CollectedAtOffset is the zone offset (seconds east of UTC)
// the agent wrote collected_at with, kept so that the stored text names the
// same offset.
struct NginxRuntimeMetricsPayload {
  std::string RuntimeID;
  std::string NodeID;
  std::string Status;
  int64_t ActiveConnections = 0;
  double CPUPercent = 0;
  int64_t MemoryBytes = 0;
  int64_t MasterPID = 0;
  int32_t WorkerCount = 0;
  core::Time CollectedAt;  // the zero time when absent
  int32_t CollectedAtOffset = 0;
};
boost::json::object ToJson(const NginxRuntimeMetricsPayload& p);
// collected_at as the payload writes it.
std::string CollectedAtText(const NginxRuntimeMetricsPayload& p);
// Reads a posted (or stored) snapshot. No key is required and unknown keys
// are ignored; a value of the wrong JSON type fails. Integer keys take any
// JSON number: a fraction is cut off and a value beyond the key's range is
// held at the nearer bound.
core::Result<NginxRuntimeMetricsPayload> ParseNginxRuntimeMetricsPayload(const boost::json::object& o);

}  // namespace models
