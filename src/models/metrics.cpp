#include "models/metrics.h"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace models {

namespace bj = boost::json;

namespace {

// Decodes one object; the first failure names the field's path.
class Reader {
 public:
  Reader(const bj::object& o, std::string prefix, std::optional<std::string>& err)
      : o_(o), prefix_(std::move(prefix)), err_(err) {}

  const bj::value* get(std::string_view key) {
    if (err_) return nullptr;
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  std::string path(std::string_view key) const { return prefix_ + std::string(key); }
  void fail(std::string_view key, std::string_view want) {
    if (!err_) err_ = fmt::format("field \"{}\" must be {}", path(key), want);
  }

  void Str(std::string_view key, std::string& out) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "a string");
    out = std::string(v->get_string());
  }
  void Double(std::string_view key, double& out) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_number()) return fail(key, "a number");
    out = v->to_number<double>();
  }
  void Int(std::string_view key, int64_t& out) {
    const auto* v = get(key);
    if (!v) return;
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get_uint64());
    } else {
      fail(key, "a 64-bit integer");
    }
  }
  void Uint(std::string_view key, uint64_t& out) {
    const auto* v = get(key);
    if (!v) return;
    if (v->is_uint64()) {
      out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out = static_cast<uint64_t>(v->get_int64());
    } else {
      fail(key, "an unsigned 64-bit integer");
    }
  }
  void Time(std::string_view key, ZonedTime& out) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_string()) return fail(key, "an RFC 3339 time");
    auto t = core::ParseZonedTime(v->get_string());
    if (!t) return fail(key, "an RFC 3339 time");
    out = *t;
  }
  // Runs fn(Reader&) on a nested object.
  template <class Fn>
  void Object(std::string_view key, Fn fn) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_object()) return fail(key, "an object");
    Reader inner(v->get_object(), path(key) + ".", err_);
    fn(inner);
  }
  // Runs fn(Reader&, T&) on each object of a list.
  template <class T, class Fn>
  void List(std::string_view key, std::optional<std::vector<T>>& out, Fn fn) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list");
    std::vector<T> items;
    size_t i = 0;
    for (const auto& e : v->get_array()) {
      T item{};
      std::string at = fmt::format("{}[{}]", key, i++);
      if (e.is_object()) {
        Reader inner(e.get_object(), path(at) + ".", err_);
        fn(inner, item);
      } else if (!e.is_null()) {
        fail(at, "an object");
      }
      if (err_) return;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  }
  void IntList(std::string_view key, std::optional<std::vector<int64_t>>& out) {
    const auto* v = get(key);
    if (!v) return;
    if (!v->is_array()) return fail(key, "a list of integers");
    std::vector<int64_t> items;
    for (const auto& e : v->get_array()) {
      if (e.is_int64()) {
        items.push_back(e.get_int64());
      } else if (e.is_uint64() && e.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        items.push_back(static_cast<int64_t>(e.get_uint64()));
      } else if (e.is_null()) {
        items.push_back(0);
      } else {
        return fail(key, "a list of 64-bit integers");
      }
    }
    out = std::move(items);
  }

 private:
  const bj::object& o_;
  std::string prefix_;
  std::optional<std::string>& err_;
};

}  // namespace

// --- traffic ----------------------------------------------------------------

core::Result<TrafficPayload> DecodeTrafficPayload(const bj::object& o) {
  std::optional<std::string> err;
  TrafficPayload p;
  Reader r(o, "", err);
  r.Str("node_id", p.NodeID);
  r.List("metrics", p.Metrics, [](Reader& m, Metric& out) {
    m.Str("id", out.ID);
    m.Str("title", out.Title);
    m.Double("value", out.Value);
    m.Str("unit", out.Unit);
    m.Str("displayValue", out.DisplayValue);
    m.Object("change", [&out](Reader& c) {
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
  if (err) return core::Fail(*err);
  return p;
}

bj::value ToJson(const Metric& m) {
  bj::object o;
  o["id"] = m.ID;
  o["title"] = m.Title;
  o["value"] = m.Value;
  o["unit"] = m.Unit;
  o["displayValue"] = m.DisplayValue;
  if (m.Change) o["change"] = bj::object{{"value", m.Change->Value}, {"type", m.Change->Type}};
  o["previousValue"] = m.PreviousValue;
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

bj::value MetricsJson(const std::optional<std::vector<Metric>>& list) {
  if (!list) return nullptr;
  bj::array a;
  for (const auto& m : *list) a.push_back(ToJson(m));
  return a;
}

// --- system -----------------------------------------------------------------

core::Result<SystemMetrics> DecodeSystemMetrics(const bj::object& o) {
  std::optional<std::string> err;
  SystemMetrics s;
  Reader r(o, "", err);
  r.Str("node_id", s.NodeID);
  r.Time("timestamp", s.Timestamp);
  r.Object("uptime", [&s](Reader& u) {
    u.Uint("uptime_seconds", s.Uptime.UptimeSeconds);
    u.Str("uptime_human", s.Uptime.UptimeHuman);
    u.Int("boot_time_unix", s.Uptime.BootTimeUnix);
  });
  r.Object("cpu", [&s](Reader& c) {
    c.Double("usage_percent", s.CPU.UsagePercent);
    c.Int("cores", s.CPU.Cores);
    c.Int("threads", s.CPU.Threads);
    c.Str("model", s.CPU.Model);
    c.Double("frequency_mhz", s.CPU.FrequencyMHz);
    c.Double("temperature_c", s.CPU.TemperatureC);
  });
  r.Object("memory", [&s](Reader& m) {
    m.Uint("total_bytes", s.Memory.TotalBytes);
    m.Uint("used_bytes", s.Memory.UsedBytes);
    m.Uint("free_bytes", s.Memory.FreeBytes);
    m.Uint("cached_bytes", s.Memory.CachedBytes);
    m.Uint("buffers_bytes", s.Memory.BuffersBytes);
    m.Double("usage_percent", s.Memory.UsagePercent);
    m.Uint("swap_total_bytes", s.Memory.SwapTotalBytes);
    m.Uint("swap_used_bytes", s.Memory.SwapUsedBytes);
  });
  r.Object("disk", [&s](Reader& d) {
    d.Uint("total_bytes", s.Disk.TotalBytes);
    d.Uint("used_bytes", s.Disk.UsedBytes);
    d.Uint("free_bytes", s.Disk.FreeBytes);
    d.Double("usage_percent", s.Disk.UsagePercent);
    d.List("mounts", s.Disk.Mounts, [](Reader& m, DiskMount& out) {
      m.Str("name", out.Name);
      m.Str("label", out.Label);
      m.Uint("total_bytes", out.TotalBytes);
      m.Uint("used_bytes", out.UsedBytes);
      m.Uint("free_bytes", out.FreeBytes);
      m.Str("type", out.Type);
      m.Double("usage_percent", out.UsagePercent);
    });
  });
  r.Object("load_average", [&s](Reader& l) {
    l.Double("load1", s.LoadAverage.Load1);
    l.Double("load5", s.LoadAverage.Load5);
    l.Double("load15", s.LoadAverage.Load15);
  });
  if (err) return core::Fail(*err);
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
  if (s.CPU.TemperatureC != 0) cpu["temperature_c"] = s.CPU.TemperatureC;
  o["cpu"] = std::move(cpu);
  bj::object mem;
  mem["total_bytes"] = s.Memory.TotalBytes;
  mem["used_bytes"] = s.Memory.UsedBytes;
  mem["free_bytes"] = s.Memory.FreeBytes;
  mem["cached_bytes"] = s.Memory.CachedBytes;
  mem["buffers_bytes"] = s.Memory.BuffersBytes;
  mem["usage_percent"] = s.Memory.UsagePercent;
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
