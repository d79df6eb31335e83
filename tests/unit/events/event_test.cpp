/*
 * Checks the JSON form of event envelopes in both directions: the exact text Marshal writes, its
 * agreement with ToJson followed by json::Serialize, and what Unmarshal accepts, leaves at
 * defaults or refuses. The tests run on one fixture that sets TZ to UTC before a test and puts the
 * old state back afterwards; a test that needs another zone switches it before it marshals.
 * Several tests start from the populated event that fullEvent builds, and the others fill in just
 * the fields they look at.
 */
#include "events/event.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// The envelope's timestamp carries the process's local zone; each test
// fixes the zone so that the expected text does not depend on the machine.
class EventJson : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the pointer from getenv may become invalid once
    // setenv changes the variable.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // An unset TZ and an empty one select different zones, so whether it was set is kept apart
    // from its text; TearDown then either restores or removes the variable.
    hadTZ_ = std::getenv("TZ") != nullptr;
    useZone("UTC");
  }
  void TearDown() override {
    if (hadTZ_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // The C library may keep using the zone it read earlier until tzset runs, so each change of TZ
    // is followed by it.
    tzset();
  }
  // TZ belongs to the whole process, so the change reaches every thread; tests that use this must
  // not run side by side in one process.
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::string saved_;
  bool hadTZ_ = false;
};

// 2024-03-05T06:07:08.120000000Z
const core::Time kStamp{1709618828, 120000000};

// The payload keys are inserted as domain, aliases, port, ssl, which is not alphabetical, so a
// test can tell sorted output from insertion order.
events::Event fullEvent() {
  events::Event e;
  e.Type = "site.config.requested";
  e.ID = "0b7f3c2e-4f59-4d7c-9a55-3f0f8c3e9a10";
  e.Priority = events::PriorityHigh;
  e.Timestamp = kStamp;
  e.SourceID = "api-server";
  e.NodeID = "node-1";
  e.UserID = "u-1";
  e.SiteID = "s-1";
  e.Payload = boost::json::object{{"domain", "example.com"}, {"aliases", boost::json::array{"a", "b"}},
                                  {"port", 8080}, {"ssl", true}};
  e.Metadata = boost::json::object{{"service", "site-service"}};
  e.RetryCount = 1;
  e.MaxRetries = 3;
  return e;
}

// The envelope's own keys follow a fixed order, while the payload's are sorted: aliases comes out
// before domain although it was inserted second. The 120000000 ns of the stamp shrink to ".12".
TEST_F(EventJson, WritesEveryKeyInFieldOrder) {
  EXPECT_EQ(events::Marshal(fullEvent()),
            R"({"type":"site.config.requested","id":"0b7f3c2e-4f59-4d7c-9a55-3f0f8c3e9a10",)"
            R"("priority":2,"timestamp":"2024-03-05T06:07:08.12Z","source_id":"api-server",)"
            R"("node_id":"node-1","user_id":"u-1","site_id":"s-1",)"
            R"("payload":{"aliases":["a","b"],"domain":"example.com","port":8080,"ssl":true},)"
            R"("metadata":{"service":"site-service"},"retry_count":1,"max_retries":3})");
}

// Marshal writes the text straight from the fields; it must stay the text
// of the envelope's object form, nested maps sorted at every depth.
TEST_F(EventJson, WritesWhatItsObjectFormSerialisesTo) {
  // The values are picked to make the two writers disagree if they can: a fraction, a null, a
  // negative number, characters that may need escaping, and empty containers at different depths.
  auto nested = fullEvent();
  nested.Payload = boost::json::object{
      {"z", boost::json::object{{"b", 1.5}, {"a", nullptr}}},
      {"list", boost::json::array{boost::json::object{{"y", "<&>"}, {"x", -1}}, 2, "\n"}},
      {"empty", boost::json::object{}}};
  nested.Metadata = boost::json::object{{"b", "2"}, {"a", boost::json::array{}}};
  // The same nested event once more with insertion order kept, so that both settings of the flag
  // are compared.
  auto asBuilt = nested;
  asBuilt.PayloadAsBuilt = true;
  // With nothing but a type set, this event covers the optional keys in their absent state.
  events::Event bare;
  bare.Type = "t";
  for (const auto& e : {fullEvent(), nested, asBuilt, bare}) {
    EXPECT_EQ(events::Marshal(e), json::Serialize(events::ToJson(e)));
  }
}

TEST_F(EventJson, OmitsWhatTheContractLeavesOut) {
  // No node, no ids, no payload, empty metadata, zero counters: the payload
  // key stays (as null), the others go; the zero priority is still written.
  events::Event e;
  e.Type = "traffic:metrics";
  e.Timestamp = core::Time{1709618828, 0};
  // The metadata is present but empty, and its key is still left out; an empty payload, further
  // down, is written as {}.
  e.Metadata = boost::json::object{};
  EXPECT_EQ(events::Marshal(e),
            R"({"type":"traffic:metrics","id":"","priority":0,"timestamp":"2024-03-05T06:07:08Z",)"
            R"("source_id":"","payload":null})");

  // An empty but present user or site id is written as an empty string; an
  // empty payload map is an object, not null.
  e.UserID = "";
  e.SiteID = "";
  e.Payload = boost::json::object{};
  EXPECT_EQ(events::Marshal(e),
            R"({"type":"traffic:metrics","id":"","priority":0,"timestamp":"2024-03-05T06:07:08Z",)"
            R"("source_id":"","user_id":"","site_id":"","payload":{}})");
}

// The second 1709618828 is 06:07:08 UTC. Kolkata adds 5:30 and gives 11:37:08; New York, still on
// winter time on 5 March, subtracts 5 hours and gives 01:07:08. Trailing zeros of the nanoseconds
// go, so 123456000 becomes .123456, and a zero fraction loses its dot as well.
TEST_F(EventJson, TimestampCarriesTheZoneAndTrimmedFraction) {
  struct Case {
    const char* zone;
    core::Time t;
    const char* want;
  } cases[] = {
      {"UTC", core::Time{1709618828, 1}, "2024-03-05T06:07:08.000000001Z"},
      {"UTC", core::Time{1709618828, 500000000}, "2024-03-05T06:07:08.5Z"},
      {"Asia/Kolkata", core::Time{1709618828, 123456000}, "2024-03-05T11:37:08.123456+05:30"},
      {"America/New_York", core::Time{1709618828, 0}, "2024-03-05T01:07:08-05:00"},
  };
  for (const auto& c : cases) {
    // The zone has to be set before Marshal, which takes the offset from the process's zone when
    // it writes.
    useZone(c.zone);
    events::Event e;
    e.Timestamp = c.t;
    auto o = boost::json::parse(events::Marshal(e)).as_object();
    EXPECT_EQ(o.at("timestamp").as_string(), c.want) << c.zone;
    // Read back, it is the same instant.
    auto back = events::Unmarshal(events::Marshal(e));
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(back->Timestamp, c.t) << c.zone;
  }
}

TEST_F(EventJson, AnEventStampedInUTCIsWrittenInUTCWhateverTheLocalZone) {
  useZone("Asia/Kolkata");
  events::Event e;
  e.Timestamp = core::Time{1709618828, 500000000};
  e.TimestampUTC = true;
  EXPECT_EQ(boost::json::parse(events::Marshal(e)).at("timestamp").as_string(), "2024-03-05T06:07:08.5Z");
  // The local zone is still Kolkata here, so the flag can only have come from the text, which ends
  // in Z.
  auto back = events::Unmarshal(events::Marshal(e));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->TimestampUTC) << "read back, it stays in UTC";
  e.TimestampUTC = false;
  EXPECT_EQ(boost::json::parse(events::Marshal(e)).at("timestamp").as_string(), "2024-03-05T11:37:08.5+05:30");
}

TEST_F(EventJson, APayloadBuiltInOrderKeepsItsKeyOrder) {
  events::Event e;
  e.Payload = boost::json::object{{"metrics", boost::json::array{boost::json::object{{"id", "a"}, {"title", "b"}}}}};
  // These keys are already in sorted order, so this text alone could not tell sorting from
  // insertion order; the reversed object below does.
  EXPECT_NE(events::Marshal(e).find(R"("payload":{"metrics":[{"id":"a","title":"b"}]})"), std::string::npos);
  e.Payload = boost::json::object{{"metrics", boost::json::array{boost::json::object{{"title", "b"}, {"id", "a"}}}}};
  EXPECT_NE(events::Marshal(e).find(R"([{"id":"a","title":"b"}])"), std::string::npos) << "sorted by default";
  // The flag reaches objects nested in arrays too: title stays ahead of id.
  e.PayloadAsBuilt = true;
  EXPECT_NE(events::Marshal(e).find(R"([{"title":"b","id":"a"}])"), std::string::npos);
}

TEST_F(EventJson, RoundTripsAFullEnvelope) {
  auto e = fullEvent();
  auto back = events::Unmarshal(events::Marshal(e));
  ASSERT_TRUE(back) << back.error().text;
  // Comparing the two texts covers every field that Marshal writes, without an equality operator
  // on Event.
  EXPECT_EQ(events::Marshal(*back), events::Marshal(e));
  EXPECT_EQ(back->NodeID, "node-1");
  ASSERT_TRUE(back->Payload);
  EXPECT_EQ(back->Payload->at("port").as_int64(), 8080);
}

TEST_F(EventJson, ReadingIgnoresUnknownKeysAndKeepsZeroValues) {
  // The unknown key holds a nested object and array, so the reader has to pass over a whole value
  // and not just a scalar. A null payload reads as an absent one, the same as a missing key.
  auto e = events::Unmarshal(
      R"({"type":"ssl.issue","extra":{"deep":[1,2]},"priority":3,"payload":null,"user_id":"u"})");
  ASSERT_TRUE(e) << e.error().text;
  EXPECT_EQ(e->Type, "ssl.issue");
  EXPECT_EQ(e->Priority, events::PriorityCritical);
  EXPECT_EQ(e->ID, "");
  EXPECT_TRUE(e->Timestamp.IsZero());
  EXPECT_FALSE(e->Payload);
  EXPECT_FALSE(e->SiteID);
  EXPECT_EQ(e->UserID, "u");
  EXPECT_EQ(e->RetryCount, 0);
}

TEST_F(EventJson, ReadingRefusesWrongTypesAndNonEnvelopes) {
  // Numbers are not coerced: 1.5 is refused rather than cut to 1, and true does not count as 1.
  // The last entry is an object that is never closed.
  const char* bad[] = {
      R"({"type":5})",
      R"({"priority":"high"})",
      R"({"priority":1.5})",
      R"({"timestamp":12})",
      R"({"timestamp":"yesterday"})",
      R"({"payload":[1,2]})",
      R"({"metadata":"x"})",
      R"({"retry_count":true})",
      R"({"user_id":7})",
      R"([1,2,3])",
      R"("text")",
      "not json",
      R"({"type":"a")",
  };
  for (const char* text : bad) EXPECT_FALSE(events::Unmarshal(text)) << text;

  // The texts name the field; of two bad fields, the first one written.
  const std::pair<const char*, const char*> texts[] = {
      {R"({"type":5})", R"(event field "type": want a string)"},
      {R"({"priority":1.5})", R"(event field "priority": want an integer)"},
      {R"({"timestamp":12})", R"(event field "timestamp": want a string)"},
      {R"({"metadata":"x"})", R"(event field "metadata": want an object)"},
      {R"({"user_id":7})", R"(event field "user_id": want a string)"},
      {R"({"retry_count":true,"type":5})", R"(event field "retry_count": want an integer)"},
      {R"({"type":5,"retry_count":true})", R"(event field "type": want a string)"},
  };
  for (const auto& [text, want] : texts) {
    auto e = events::Unmarshal(text);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().text, want) << text;
  }
}

}  // namespace
