/*
 * Decides whether an event goes to a client and adds that client's subscribe messages to its
 * filter. Neither function locks, so callers sharing a filter between threads hold one lock around
 * both.
 */
#include "websocket/filter.h"

namespace websocket {

bool ClientEventFilter::Matches(std::string_view type, std::string_view nodeID) const {
  if (All) return true;
  // An empty set sets no limit, and both sets must pass: with EventTypes {"a"} and no NodeIDs, "a"
  // passes from every node.
  if (!EventTypes.empty() && !EventTypes.contains(type)) return false;
  if (!NodeIDs.empty()) return NodeIDs.contains(nodeID);
  return true;
}

namespace {

void addStrings(const boost::json::object& msg, std::string_view key, std::set<std::string, std::less<>>& out) {
  auto it = msg.find(key);
  if (it == msg.end() || !it->value().is_array()) return;
  for (const auto& v : it->value().get_array()) {
    if (!v.is_string()) continue;
    // Tested before the insert, so a full set ends the loop even on a duplicate.
    if (out.size() >= kMaxFilterEntries) return;
    out.emplace(v.get_string());
  }
}

}  // namespace

SubscribeResult ApplyClientMessage(ClientEventFilter& f, const boost::json::object& msg) {
  auto type = msg.find("type");
  if (type == msg.end() || !type->value().is_string() || type->value().get_string() != "subscribe")
    return SubscribeResult::kIgnored;
  auto all = msg.find("all");
  if (all != msg.end() && all->value().is_bool() && all->value().get_bool()) {
    f.All = true;
    return SubscribeResult::kAll;
  }
  addStrings(msg, "event_types", f.EventTypes);
  addStrings(msg, "node_ids", f.NodeIDs);
  return SubscribeResult::kUpdated;
}

}  // namespace websocket
