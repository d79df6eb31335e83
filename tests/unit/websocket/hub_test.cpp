// What a client receives: the filter, the subscribe messages that change
// it, the origin check of the upgrade and the message text.

#include "websocket/hub.h"

#include <gtest/gtest.h>

#include <string>

#include <boost/json.hpp>

namespace {

// Calls the filter, origin and message functions directly on hand-built values, so no socket or
// server is involved. Client messages are written as JSON literals, and msg parses them; text that
// is malformed or not an object throws and fails the test. The filter tests keep changing one
// filter, so their steps depend on order and each expectation builds on the state left before it.
boost::json::object msg(const char* text) { return boost::json::parse(text).as_object(); }

TEST(ClientEventFilter, MatchesByTypeThenNode) {
  websocket::ClientEventFilter f;
  f.All = false;
  f.EventTypes = {"system:metrics"};
  f.NodeIDs = {"n1"};
  EXPECT_TRUE(f.Matches("system:metrics", "n1"));
  EXPECT_FALSE(f.Matches("system:metrics", "n2"));
  EXPECT_FALSE(f.Matches("traffic:metrics", "n1"));
  // With no node ids the node stops restricting, so even an empty node id passes, while the type
  // must still match.
  f.NodeIDs.clear();
  EXPECT_TRUE(f.Matches("system:metrics", ""));
  f.EventTypes.clear();
  EXPECT_TRUE(f.Matches("anything", "n9")) << "empty sets match everything";
  f.All = true;
  f.EventTypes = {"x"};
  EXPECT_TRUE(f.Matches("traffic:metrics", "n1")) << "All wins over the sets";
}

TEST(ClientEventFilter, SubscribeAddsToTheSetsAndLeavesAllAsItIs) {
  websocket::ClientEventFilter f;  // a new client: All set
  // The 5 is not a string: it is skipped without rejecting the message, which leaves one entry.
  EXPECT_EQ(websocket::ApplyClientMessage(f, msg(R"({"type":"subscribe","event_types":["system:metrics",5]})")),
            websocket::SubscribeResult::kUpdated);
  EXPECT_EQ(f.EventTypes.size(), 1u);
  EXPECT_EQ(f.NodeIDs.size(), 0u);
  EXPECT_TRUE(f.All);
  EXPECT_TRUE(f.Matches("traffic:metrics", "")) << "the client still receives everything";

  // Cleared by hand so that the next message can be seen to set it again.
  f.All = false;
  EXPECT_EQ(websocket::ApplyClientMessage(f, msg(R"({"type":"subscribe","all":true,"node_ids":["n1"]})")),
            websocket::SubscribeResult::kAll);
  EXPECT_TRUE(f.All);
  EXPECT_TRUE(f.NodeIDs.empty()) << "\"all\" ignores the lists";

  // An unknown type, a missing type and a type that is not a string.
  for (const char* ignored : {R"({"type":"hello","event_types":["a"]})", R"({"event_types":["a"]})",
                              R"({"type":5})"}) {
    EXPECT_EQ(websocket::ApplyClientMessage(f, msg(ignored)), websocket::SubscribeResult::kIgnored) << ignored;
  }
  // Still the one entry from the first message: neither "all" nor the ignored messages cleared the
  // set or added "a".
  EXPECT_EQ(f.EventTypes.size(), 1u);
}

TEST(ClientEventFilter, EachSetHoldsAtMost256Entries) {
  websocket::ClientEventFilter f;
  boost::json::array types, nodes;
  for (int i = 0; i < 300; ++i) {
    types.push_back(boost::json::value("t" + std::to_string(i)));
    nodes.push_back(boost::json::value("n" + std::to_string(i)));
  }
  boost::json::object m{{"type", "subscribe"}, {"event_types", types}, {"node_ids", nodes}};
  websocket::ApplyClientMessage(f, m);
  // The repeat arrives when both sets are full and must not push them past the limit.
  websocket::ApplyClientMessage(f, m);
  EXPECT_EQ(f.EventTypes.size(), websocket::kMaxFilterEntries);
  EXPECT_EQ(f.NodeIDs.size(), websocket::kMaxFilterEntries);
  // Earlier entries win: of 300 offered, t0 is kept and t299 falls beyond the 256.
  EXPECT_TRUE(f.EventTypes.contains("t0"));
  EXPECT_FALSE(f.EventTypes.contains("t299"));
}

TEST(OriginAllowed, NoneOwnHostOrAnAllowedOrigin) {
  const std::vector<std::string> allowed{"https://panel.example.com"};
  struct Case {
    const char* origin;
    const char* host;
    bool ok;
  };
  // The own-host comparison drops the path but keeps the port, so 8081 fails against 8080.
  const Case cases[] = {
      {"", "api:8080", true},
      {"https://panel.example.com", "api:8080", true},
      {"https://panel.example.com/", "api:8080", false},  // exact text only
      {"http://API:8080", "api:8080", true},                // own host, any case
      {"http://api:8080/path", "api:8080", true},
      {"http://api:8081", "api:8080", false},
      {"https://evil.example", "api:8080", false},
      {"http://evil@api:8080", "api:8080", true},
      {"null", "api:8080", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(websocket::OriginAllowed(tc.origin, tc.host, allowed), tc.ok) << tc.origin;
}

TEST(MarshalMessage, KeysInOrderAndNodeIdOnlyWhenSet) {
  boost::json::value payload = boost::json::object{{"metrics", boost::json::array{1, 2}}};
  EXPECT_EQ(websocket::MarshalMessage("system:metrics", "evt_1_2", "n1", 1700000000, payload),
            R"({"type":"system:metrics","event_id":"evt_1_2","node_id":"n1","timestamp":1700000000,"payload":{"metrics":[1,2]}})");
  // An empty event id is still written, whereas an empty node id drops its key.
  EXPECT_EQ(websocket::MarshalMessage("traffic:metrics", "", "", 5, nullptr),
            R"({"type":"traffic:metrics","event_id":"","timestamp":5,"payload":null})");
}

}  // namespace
