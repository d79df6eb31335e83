// The traffic row built from an event: both forms of "metrics", and
// numbers that do not fit the columns.

#include "events/handlers.h"

#include <gtest/gtest.h>

#include <limits>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// Wraps the given text as the "metrics" member of an otherwise fixed event. The text must be valid
// JSON, since boost::json::parse throws on anything else; even the "neither" row is therefore a
// quoted JSON string.
events::Event trafficEvent(const char* metricsJson) {
  events::Event e;
  e.Type = "traffic:metrics";
  e.NodeID = "node-1";
  e.Timestamp = core::Time{1700000000, 5};
  e.Payload = boost::json::object{{"metrics", boost::json::parse(metricsJson)}};
  e.Metadata = boost::json::object{{"source", "agent"}};
  return e;
}

TEST(BuildMetricRecord, ReadsCardsAndCounterObjects) {
  // The members after metrics are the values expected in the row. A metric the input leaves out,
  // or gives in a form that cannot be used, is expected as 0.
  struct Case {
    const char* metrics;
    int64_t requests, bandwidth, visitors, s4xx;
    double avg;
    const char* errorRate;  // JSON of metadata["error_rate"], nullptr when absent
  };
  // Fractions are cut for the integer columns, so 120.9 is expected as 120, while
  // avg_response_time keeps its 12.5. In the object form the text "9" is no number and leaves
  // total_requests at 0.
  const Case cases[] = {
      {R"([{"id":"traffic","value":120.9},{"id":"bandwidth","value":5000}])", 120, 5000, 0, 0, 0, nullptr},
      {R"([{"id":"error_rate","value":0.5},{"id":"unique_visitors","value":7},{"id":"other","value":9}])", 0, 0,
       7, 0, 0, "0.5"},
      // Cards without a text id or a numeric value are skipped.
      {R"([{"id":"","value":1},{"id":"traffic","value":"12"},null,{"value":3}])", 0, 0, 0, 0, 0, nullptr},
      {R"({"status_4xx":3,"avg_response_time":12.5,"total_requests":"9"})", 0, 0, 0, 3, 12.5, nullptr},
      {R"("neither")", 0, 0, 0, 0, 0, nullptr},
      {R"([1,2])", 0, 0, 0, 0, 0, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.metrics);
    auto rec = events::BuildMetricRecord(trafficEvent(tc.metrics));
    EXPECT_EQ(rec.ServerNodeID, "node-1");
    EXPECT_EQ(rec.MetricTime, (core::Time{1700000000, 5}));
    EXPECT_EQ(rec.TotalRequests, tc.requests);
    EXPECT_EQ(rec.TotalBandwidth, tc.bandwidth);
    EXPECT_EQ(rec.UniqueVisitors, tc.visitors);
    EXPECT_EQ(rec.Status4xx, tc.s4xx);
    EXPECT_EQ(rec.AvgResponseTime, tc.avg);
    EXPECT_TRUE(rec.IsRealtime);
    EXPECT_EQ(rec.Metadata.at("source"), "agent");
    // The error rate has no column here: it is looked up in the metadata, next to the event's own
    // "source" entry, which must survive the addition.
    if (tc.errorRate) {
      EXPECT_EQ(json::Serialize(rec.Metadata.at("error_rate")), tc.errorRate);
    } else {
      EXPECT_FALSE(rec.Metadata.contains("error_rate"));
    }
  }
}

TEST(BuildMetricRecord, NumbersBeyondTheColumnRangeAreHeldAtItsEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The three values reach the clamp as different kinds of number: 1e30 and -1e300 are doubles,
  // while 18446744073709551615 is 2^64-1 and fits only an unsigned 64-bit integer.
  auto rec = events::BuildMetricRecord(trafficEvent(
      R"([{"id":"traffic","value":1e30},{"id":"bandwidth","value":-1e300},{"id":"unique_visitors","value":18446744073709551615}])"));
  EXPECT_EQ(rec.TotalRequests, kMax);
  EXPECT_EQ(rec.TotalBandwidth, kMin);
  EXPECT_EQ(rec.UniqueVisitors, kMax);

  // The largest int64_t has no exact double, so the literal rounds up to 2^63, one past the
  // maximum. A plain "greater than max" test done in doubles would miss it, because both sides
  // would be 2^63.
  EXPECT_EQ(events::ClampToInt64(boost::json::value(9223372036854775807.0)), kMax);  // 2^63 as a double
  EXPECT_EQ(events::ClampToInt64(boost::json::value(-2.9)), -2);
  EXPECT_EQ(events::ClampToInt64(boost::json::value(std::numeric_limits<double>::infinity())), kMax);
  // NaN compares false with both ends of the range, so it needs an answer of its own.
  EXPECT_EQ(events::ClampToInt64(boost::json::value(std::numeric_limits<double>::quiet_NaN())), 0);
}

}  // namespace
