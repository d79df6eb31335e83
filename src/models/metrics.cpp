/*
 * Decodes the node agent's two reports, traffic and system, from parsed JSON into structs, and
 * turns the same structs back into JSON. Each decoder hands a json::Binder one target per key,
 * with callbacks for nested objects and lists, and a single check at the end chooses between the
 * filled struct and the error. On the way out missing data takes one of two forms: some keys are
 * dropped, while an absent list stays visible as null.
 */
#include "models/metrics.h"

#include "core/json_binder.h"

namespace models {

namespace bj = boost::json;

namespace {

// The agent's words: an integer field wants "a 64-bit integer", and the
// elements of an integer list "64-bit integers".
constexpr json::BindTexts kReportTexts{
    .anInteger = "a 64-bit integer",
    .anIntegerItem = "a list of 64-bit integers",
};

}  // namespace

// --- traffic ----------------------------------------------------------------

core::Result<TrafficPayload> DecodeTrafficPayload(const bj::object& o) {
  TrafficPayload p;
  json::Binder r(o, kReportTexts);
  r.Str("node_id", p.NodeID);
  // Fills one Metric per list element. Metrics itself is an optional, so a report without the list
  // stays distinct from one with an empty list, a difference that MetricsJson passes on.
  r.ObjectList("metrics", p.Metrics, [](json::Binder& m, Metric& out) {
    m.Str("id", out.ID);
    m.Str("title", out.Title);
    m.Double("value", out.Value);
    m.Str("unit", out.Unit);
    m.Str("displayValue", out.DisplayValue);
    // out.Change is set only in here, so a metric for which this callback does not run keeps an
    // empty optional and ToJson drops its "change" key.
    m.Inner("change", [&out](json::Binder& c) {
      MetricChange ch;
      c.Double("value", ch.Value);
      c.Str("type", ch.Type);
      out.Change = std::move(ch);
    });
    m.Double("previousValue", out.PreviousValue);
    m.IntList("sparkline", out.Sparkline);
    m.Str("status", out.Status);
  });
  r.Time("received", p.Received);
  // No call above is checked on its own; this is where a value of the wrong type, in a nested
  // metric too, ends the decode and discards the partly filled payload.
  if (auto st = r.Result(); !st) return std::unexpected(st.error());
  return p;
}

// The keys, camelCase ones such as displayValue included, match those DecodeTrafficPayload reads,
// so a rename has to be made in both.
bj::value ToJson(const Metric& m) {
  bj::object o;
  o["id"] = m.ID;
  o["title"] = m.Title;
  o["value"] = m.Value;
  o["unit"] = m.Unit;
  o["displayValue"] = m.DisplayValue;
  if (m.Change) o["change"] = bj::object{{"value", m.Change->Value}, {"type", m.Change->Type}};
  o["previousValue"] = m.PreviousValue;
  // The key is written in both cases: an absent list gives null, an empty one gives [].
  if (m.Sparkline) {
    bj::array a;
    for (int64_t v : *m.Sparkline) a.push_back(v);
    o["sparkline"] = std::move(a);
  } else {
    o["sparkline"] = nullptr;
  }
  o["status"] = m.Status;
  return o;
}

// An absent list becomes null and an empty one [], the same distinction ToJson makes for a
// sparkline.
bj::value MetricsJson(const std::optional<std::vector<Metric>>& list) {
  if (!list) return nullptr;
  bj::array a;
  for (const auto& m : *list) a.push_back(ToJson(m));
  return a;
}

// --- system -----------------------------------------------------------------

core::Result<SystemMetrics> DecodeSystemMetrics(const bj::object& o) {
  SystemMetrics s;
  json::Binder r(o, kReportTexts);
  r.Str("node_id", s.NodeID);
  r.Time("timestamp", s.Timestamp);
  // The uptime is unsigned and the boot time signed: a negative uptime_seconds is out of range and
  // fails the report, a negative boot_time_unix is accepted.
  r.Inner("uptime", [&s](json::Binder& u) {
    u.Uint("uptime_seconds", s.Uptime.UptimeSeconds);
    u.Str("uptime_human", s.Uptime.UptimeHuman);
    u.Int("boot_time_unix", s.Uptime.BootTimeUnix);
  });
  r.Inner("cpu", [&s](json::Binder& c) {
    c.Double("usage_percent", s.CPU.UsagePercent);
    c.Int("cores", s.CPU.Cores);
    c.Int("threads", s.CPU.Threads);
    c.Str("model", s.CPU.Model);
    c.Double("frequency_mhz", s.CPU.FrequencyMHz);
    c.Double("temperature_c", s.CPU.TemperatureC);
  });
  r.Inner("memory", [&s](json::Binder& m) {
    m.Uint("total_bytes", s.Memory.TotalBytes);
    m.Uint("used_bytes", s.Memory.UsedBytes);
    m.Uint("free_bytes", s.Memory.FreeBytes);
    m.Uint("cached_bytes", s.Memory.CachedBytes);
    m.Uint("buffers_bytes", s.Memory.BuffersBytes);
    m.Double("usage_percent", s.Memory.UsagePercent);
    m.Uint("swap_total_bytes", s.Memory.SwapTotalBytes);
    m.Uint("swap_used_bytes", s.Memory.SwapUsedBytes);
  });
  r.Inner("disk", [&s](json::Binder& d) {
    d.Uint("total_bytes", s.Disk.TotalBytes);
    d.Uint("used_bytes", s.Disk.UsedBytes);
    d.Uint("free_bytes", s.Disk.FreeBytes);
    d.Double("usage_percent", s.Disk.UsagePercent);
    // A list inside the disk object, hence a callback within a callback; it needs no capture
    // because the element to fill comes in as out.
    d.ObjectList("mounts", s.Disk.Mounts, [](json::Binder& m, DiskMount& out) {
      m.Str("name", out.Name);
      m.Str("label", out.Label);
      m.Uint("total_bytes", out.TotalBytes);
      m.Uint("used_bytes", out.UsedBytes);
      m.Uint("free_bytes", out.FreeBytes);
      m.Str("type", out.Type);
      m.Double("usage_percent", out.UsagePercent);
    });
  });
  r.Inner("load_average", [&s](json::Binder& l) {
    l.Double("load1", s.LoadAverage.Load1);
    l.Double("load5", s.LoadAverage.Load5);
    l.Double("load15", s.LoadAverage.Load15);
  });
  if (auto st = r.Result(); !st) return std::unexpected(st.error());
  return s;
}

bj::value ToJson(const DiskMount& m) {
  bj::object o;
  o["name"] = m.Name;
  o["label"] = m.Label;
  o["total_bytes"] = m.TotalBytes;
  o["used_bytes"] = m.UsedBytes;
  o["free_bytes"] = m.FreeBytes;
  o["type"] = m.Type;
  o["usage_percent"] = m.UsagePercent;
  return o;
}

// Boost.JSON objects keep insertion order, so the order of the assignments is the order of the
// keys. Sections with optional keys are built apart and moved in when complete.
bj::object ToJson(const SystemMetrics& s) {
  bj::object o;
  o["node_id"] = s.NodeID;
  o["timestamp"] = core::FormatZonedTime(s.Timestamp);
  o["uptime"] = bj::object{{"uptime_seconds", s.Uptime.UptimeSeconds},
                           {"uptime_human", s.Uptime.UptimeHuman},
                           {"boot_time_unix", s.Uptime.BootTimeUnix}};
  bj::object cpu;
  cpu["usage_percent"] = s.CPU.UsagePercent;
  cpu["cores"] = s.CPU.Cores;
  cpu["threads"] = s.CPU.Threads;
  cpu["model"] = s.CPU.Model;
  cpu["frequency_mhz"] = s.CPU.FrequencyMHz;
  // 0 counts as "not reported", so a reading of exactly 0 is left out too.
  if (s.CPU.TemperatureC != 0) cpu["temperature_c"] = s.CPU.TemperatureC;
  o["cpu"] = std::move(cpu);
  bj::object mem;
  mem["total_bytes"] = s.Memory.TotalBytes;
  mem["used_bytes"] = s.Memory.UsedBytes;
  mem["free_bytes"] = s.Memory.FreeBytes;
  mem["cached_bytes"] = s.Memory.CachedBytes;
  mem["buffers_bytes"] = s.Memory.BuffersBytes;
  mem["usage_percent"] = s.Memory.UsagePercent;
  // The two swap figures are tested separately: with a total of 2048 and 0 used, swap_total_bytes
  // is written and swap_used_bytes is not.
  if (s.Memory.SwapTotalBytes != 0) mem["swap_total_bytes"] = s.Memory.SwapTotalBytes;
  if (s.Memory.SwapUsedBytes != 0) mem["swap_used_bytes"] = s.Memory.SwapUsedBytes;
  o["memory"] = std::move(mem);
  bj::object disk;
  disk["total_bytes"] = s.Disk.TotalBytes;
  disk["used_bytes"] = s.Disk.UsedBytes;
  disk["free_bytes"] = s.Disk.FreeBytes;
  disk["usage_percent"] = s.Disk.UsagePercent;
  if (s.Disk.Mounts) {
    bj::array a;
    for (const auto& m : *s.Disk.Mounts) a.push_back(ToJson(m));
    disk["mounts"] = std::move(a);
  } else {
    disk["mounts"] = nullptr;
  }
  o["disk"] = std::move(disk);
  o["load_average"] = bj::object{
      {"load1", s.LoadAverage.Load1}, {"load5", s.LoadAverage.Load5}, {"load15", s.LoadAverage.Load15}};
  return o;
}

}  // namespace models
