/*
 * Turns the agent's snapshot from JSON into a record and back. Parsing reads texts and the double
 * through json::Binder, the integers through a clamping helper, and the timestamp together with
 * its zone offset. The first failure ends the parse, so no half-filled record is returned. Writing
 * puts the stored offset back into the timestamp text.
 */
#include "models/nginx_runtime_snapshot.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_binder.h"

namespace models {

std::string CollectedAtText(const NginxRuntimeMetricsPayload& p) {
  // The zero time (no collected_at sent) prints in UTC whatever the offset.
  return core::FormatZonedTime({p.CollectedAt, p.CollectedAt.IsZero() ? 0 : p.CollectedAtOffset});
}

// Every key is written, zeros and empty texts included; boost::json::object keeps insertion order,
// so these assignments fix the key order.
boost::json::object ToJson(const NginxRuntimeMetricsPayload& p) {
  boost::json::object o;
  o["runtime_id"] = p.RuntimeID;
  o["node_id"] = p.NodeID;
  o["status"] = p.Status;
  o["active_connections"] = p.ActiveConnections;
  o["cpu_percent"] = p.CPUPercent;
  o["memory_bytes"] = p.MemoryBytes;
  o["master_pid"] = p.MasterPID;
  o["worker_count"] = p.WorkerCount;
  o["collected_at"] = CollectedAtText(p);
  return o;
}

namespace {

// An integer key of a report. The agent's counters may be sent as doubles
// or exceed the key's range; converting those unchecked is undefined, so
// they are cut to an integer and held at the nearer bound instead.
core::Status clampedInt(const boost::json::object& o, std::string_view key, int64_t lo, int64_t hi,
                        int64_t& out) {
  auto it = o.find(key);
  // An absent or null key leaves `out` as the caller set it, which is 0 for every key read here.
  if (it == o.end() || it->value().is_null()) return {};
  const auto& v = it->value();
  if (v.is_int64()) {
    out = std::clamp(v.get_int64(), lo, hi);
  } else if (v.is_uint64()) {
    // Only the upper bound needs a test, since an unsigned value is never below the `lo` bounds
    // passed here, which are all negative.
    out = v.get_uint64() > static_cast<uint64_t>(hi) ? hi : static_cast<int64_t>(v.get_uint64());
  } else if (v.is_double()) {
    double d = std::trunc(v.get_double());
    // NaN compares false with both bounds and would otherwise reach the cast below.
    if (std::isnan(d)) {
      out = 0;
    } else if (d <= static_cast<double>(lo)) {
      out = lo;
    } else if (d >= static_cast<double>(hi)) {
      // As a double, the int64 maximum rounds up to 2^63, so `>=` is needed to keep 2^63 itself
      // from the cast. For worker_count, 3e9 becomes 2147483647, while 2.9 was already cut to 2.
      out = hi;
    } else {
      out = static_cast<int64_t>(d);
    }
  } else {
    return core::Failf("field \"{}\" must be an integer", key);
  }
  return {};
}

}  // namespace

core::Result<NginxRuntimeMetricsPayload> ParseNginxRuntimeMetricsPayload(const boost::json::object& o) {
  NginxRuntimeMetricsPayload p;
  json::Binder b(o);
  b.Str("runtime_id", p.RuntimeID).Str("node_id", p.NodeID).Str("status", p.Status).Double("cpu_percent", p.CPUPercent);
  if (auto st = b.Result(); !st) return std::unexpected(st.error());
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t workers = 0;
  // All four calls run before the loop body, so `workers` is set by then, and the first error in
  // list order is the one returned.
  for (auto st : {clampedInt(o, "active_connections", kMin, kMax, p.ActiveConnections),
                  clampedInt(o, "memory_bytes", kMin, kMax, p.MemoryBytes),
                  clampedInt(o, "master_pid", kMin, kMax, p.MasterPID),
                  clampedInt(o, "worker_count", std::numeric_limits<int32_t>::min(),
                             std::numeric_limits<int32_t>::max(), workers)}) {
    if (!st) return std::unexpected(st.error());
  }
  p.WorkerCount = static_cast<int32_t>(workers);
  // Absent or null keeps the zero time and offset 0.
  if (auto it = o.find("collected_at"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return core::Fail("field \"collected_at\" must be a string");
    auto t = core::ParseZonedTime(it->value().get_string());
    if (!t) return core::Fail("field \"collected_at\": " + t.error().text);
    p.CollectedAt = t->Time;
    p.CollectedAtOffset = t->OffsetSeconds;
  }
  return p;
}

}  // namespace models
