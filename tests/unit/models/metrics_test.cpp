// Decoding of the agent's reports and their JSON forms.

#include "models/metrics.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// Throws on malformed text or on a top-level value that is not an object, so a mistake in a test's
// own input shows up as an exception and not as a decoding error.
boost::json::object obj(const char* text) { return boost::json::parse(text).as_object(); }

// The report's keys come in another order than the output's, an unknown key is ignored, and a null
// title reads like a missing one.
TEST(TrafficPayload, DecodesCardsAndWritesThemInFieldOrder) {
  auto p = models::DecodeTrafficPayload(obj(R"({
    "node_id": "n1", "received": "2024-05-06T07:08:09.500+02:00", "extra": 1,
    "metrics": [{"status": "ok", "id": "traffic", "value": 12, "sparkline": [1, 2], "change": {"type": "up", "value": 1.5}},
                {"id": "bandwidth", "title": null}]})"));
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(p->NodeID, "n1");
  ASSERT_EQ(p->Metrics->size(), 2u);
  // The time keeps the offset it was sent with and is not turned into UTC; only the trailing zeros
  // of the fraction go.
  EXPECT_EQ(core::FormatZonedTime(p->Received), "2024-05-06T07:08:09.5+02:00");
  // Missing values are not treated alike: numbers become 0 and texts empty, a missing sparkline is
  // written as null, and a missing change leaves its key out.
  EXPECT_EQ(json::Serialize(models::MetricsJson(p->Metrics)),
            R"([{"id":"traffic","title":"","value":12,"unit":"","displayValue":"","change":{"value":1.5,"type":"up"},"previousValue":0,"sparkline":[1,2],"status":"ok"},)"
            R"({"id":"bandwidth","title":"","value":0,"unit":"","displayValue":"","previousValue":0,"sparkline":null,"status":""}])");

  // No field is required. A missing metrics list stays unset, distinct from an empty one, and a
  // missing time is the zero time of year 1.
  auto empty = models::DecodeTrafficPayload(obj("{}"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Metrics);
  EXPECT_EQ(core::FormatZonedTime(empty->Received), "0001-01-01T00:00:00Z");
}

TEST(TrafficPayload, WrongTypesFailWithTheFieldsPath) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The path names list elements from zero, so a bad second card is metrics[1]. A wrong number
  // inside a sparkline is reported for the whole sparkline. 9223372036854775808 is one above the
  // largest signed 64-bit integer and must be refused, not wrapped to a negative number; the text
  // "12" is not converted either.
  const Case cases[] = {
      {R"({"node_id": 5})", R"(field "node_id" must be a string)"},
      {R"({"metrics": {}})", R"(field "metrics" must be a list)"},
      {R"({"metrics": [{"value": "12"}]})", R"(field "metrics[0].value" must be a number)"},
      {R"({"metrics": [{}, {"sparkline": [1.5]}]})", R"(field "metrics[1].sparkline" must be a list of 64-bit integers)"},
      {R"({"metrics": [{"sparkline": [9223372036854775808]}]})", R"(field "metrics[0].sparkline" must be a list of 64-bit integers)"},
      {R"({"metrics": [7]})", R"(field "metrics[0]" must be an object)"},
      {R"({"received": "yesterday"})", R"(field "received" must be an RFC 3339 time)"},
  };
  for (const auto& tc : cases) {
    auto p = models::DecodeTrafficPayload(obj(tc.body));
    // Stops the test before error() is read from a result that holds a value.
    ASSERT_FALSE(p) << tc.body;
    EXPECT_EQ(p.error().text, tc.error) << tc.body;
  }
}

TEST(SystemMetrics, DecodesAndOmitsZeroOptionalFields) {
  // The total is the largest unsigned 64-bit integer, which neither a signed integer nor a double
  // could carry unchanged. The boot time may be negative, and the load figures may come as whole
  // numbers or fractions.
  auto m = models::DecodeSystemMetrics(obj(R"({
    "node_id": "other", "timestamp": "2024-05-06T07:08:09Z",
    "uptime": {"uptime_seconds": 100, "uptime_human": "1m", "boot_time_unix": -5},
    "cpu": {"usage_percent": 12.5, "cores": 4, "threads": 8, "model": "x", "frequency_mhz": 2400},
    "memory": {"total_bytes": 18446744073709551615, "swap_used_bytes": 3},
    "disk": {"mounts": [{"name": "/", "free_bytes": 1}]},
    "load_average": {"load1": 0.5, "load5": 1, "load15": 2}})"));
  ASSERT_TRUE(m) << m.error().text;
  // Fields such as used_bytes are written as 0 when the report lacks them, while the optional swap
  // figures appear only when they are not zero: of them, just swap_used_bytes is here.
  EXPECT_EQ(json::Serialize(models::ToJson(*m)),
            R"({"node_id":"other","timestamp":"2024-05-06T07:08:09Z",)"
            R"("uptime":{"uptime_seconds":100,"uptime_human":"1m","boot_time_unix":-5},)"
            R"("cpu":{"usage_percent":12.5,"cores":4,"threads":8,"model":"x","frequency_mhz":2400},)"
            R"("memory":{"total_bytes":18446744073709551615,"used_bytes":0,"free_bytes":0,"cached_bytes":0,"buffers_bytes":0,"usage_percent":0,"swap_used_bytes":3},)"
            R"("disk":{"total_bytes":0,"used_bytes":0,"free_bytes":0,"usage_percent":0,"mounts":[{"name":"/","label":"","total_bytes":0,"used_bytes":0,"free_bytes":1,"type":"","usage_percent":0}]},)"
            R"("load_average":{"load1":0.5,"load5":1,"load15":2}})");

}

TEST(SystemMetrics, WrongTypesFailWithTheFieldsPath) {
  struct Case {
    const char* body;
    const char* error;
  };
  // Three ways to miss an unsigned integer get the same answer: a negative number, a fraction, and
  // 1e30, which is whole but far out of range. Nested names are joined by dots, with the index
  // after a list's name.
  const Case cases[] = {
      {R"({"memory": {"used_bytes": -1}})", R"(field "memory.used_bytes" must be an unsigned 64-bit integer)"},
      {R"({"memory": {"used_bytes": 1.5}})", R"(field "memory.used_bytes" must be an unsigned 64-bit integer)"},
      {R"({"memory": {"used_bytes": 1e30}})", R"(field "memory.used_bytes" must be an unsigned 64-bit integer)"},
      {R"({"cpu": {"cores": "4"}})", R"(field "cpu.cores" must be a 64-bit integer)"},
      {R"({"disk": {"mounts": [{"total_bytes": -2}]}})", R"(field "disk.mounts[0].total_bytes" must be an unsigned 64-bit integer)"},
      {R"({"uptime": []})", R"(field "uptime" must be an object)"},
      // The first failure is the one reported, however deep the later ones.
      {R"({"node_id": 1, "cpu": {"cores": "4"}})", R"(field "node_id" must be a string)"},
      {R"({"timestamp": "noon"})", R"(field "timestamp" must be an RFC 3339 time)"},
  };
  for (const auto& tc : cases) {
    auto m = models::DecodeSystemMetrics(obj(tc.body));
    ASSERT_FALSE(m) << tc.body;
    EXPECT_EQ(m.error().text, tc.error) << tc.body;
  }
}

}  // namespace
