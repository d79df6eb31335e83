#include "events/event.h"

#include <boost/json.hpp>

#include "core/json.h"
#include "core/json_binder.h"

namespace events {

Event NewNodeReportEvent(std::string type, const std::string& nodeID) {
  Event e;
  e.Type = std::move(type);
  int64_t first = core::Time::Now().UnixNano();
  // The clock is read twice: readings at 5.000000100 s and 5.000000250 s give
  // "evt_5000000100_250". Timestamp comes from a third reading, so it need not equal the number in
  // the id.
  e.ID = "evt_" + std::to_string(first) + "_" + std::to_string(core::Time::Now().nsec);
  e.Priority = PriorityNormal;
  e.Timestamp = core::Time::Now();
  e.TimestampUTC = true;
  e.SourceID = nodeID;
  e.NodeID = nodeID;
  return e;
}

boost::json::object ToJson(const Event& e) {
  // The object keeps its keys in the order of insertion, so the order of these assignments is the
  // order in the JSON text.
  boost::json::object o;
  o["type"] = e.Type;
  o["id"] = e.ID;
  o["priority"] = e.Priority;
  o["timestamp"] = e.TimestampUTC ? core::FormatRFC3339UTC(e.Timestamp) : core::FormatRFC3339(e.Timestamp);
  o["source_id"] = e.SourceID;
  if (!e.NodeID.empty()) o["node_id"] = e.NodeID;
  // Presence decides here, not content: a UserID holding an empty string is written as "", while
  // an empty NodeID is left out.
  if (e.UserID) o["user_id"] = *e.UserID;
  if (e.SiteID) o["site_id"] = *e.SiteID;
  o["payload"] = PayloadJson(e);
  if (e.Metadata && !e.Metadata->empty()) o["metadata"] = json::SortedKeys(*e.Metadata);
  if (e.RetryCount != 0) o["retry_count"] = e.RetryCount;
  if (e.MaxRetries != 0) o["max_retries"] = e.MaxRetries;
  return o;
}

boost::json::value PayloadJson(const Event& e) {
  if (!e.Payload) return nullptr;
  // A payload built with the keys b, a stays b, a here; the sorted form below gives a, b.
  if (e.PayloadAsBuilt) return *e.Payload;
  return json::SortedKeys(*e.Payload);
}

namespace {

void appendKey(std::string& out, std::string_view key) {
  // Before the first key the text is just "{", of length 1, so no comma is added. This relies on
  // the caller having written the brace already.
  if (out.size() > 1) out += ',';
  json::AppendString(out, key);
  out += ':';
}

}  // namespace

// The text of json::Serialize(ToJson(e)), written straight from the fields:
// every job pushed to the agent is marshalled, and building the object
// first cost more than the rest of the push.
std::string Marshal(const Event& e) {
  std::string out;
  // A starting capacity to save early reallocations, not a limit; longer events still grow the
  // string.
  out.reserve(512);
  out += '{';
  appendKey(out, "type");
  json::AppendString(out, e.Type);
  appendKey(out, "id");
  json::AppendString(out, e.ID);
  appendKey(out, "priority");
  out += std::to_string(e.Priority);
  appendKey(out, "timestamp");
  json::AppendString(out, e.TimestampUTC ? core::FormatRFC3339UTC(e.Timestamp)
                                         : core::FormatRFC3339(e.Timestamp));
  appendKey(out, "source_id");
  json::AppendString(out, e.SourceID);
  if (!e.NodeID.empty()) {
    appendKey(out, "node_id");
    json::AppendString(out, e.NodeID);
  }
  if (e.UserID) {
    appendKey(out, "user_id");
    json::AppendString(out, *e.UserID);
  }
  if (e.SiteID) {
    appendKey(out, "site_id");
    json::AppendString(out, *e.SiteID);
  }
  appendKey(out, "payload");
  // The same three cases as in PayloadJson, written as text: absent, keys as built, keys sorted.
  if (!e.Payload) {
    out += "null";
  } else if (e.PayloadAsBuilt) {
    json::AppendTo(out, *e.Payload);
  } else {
    json::AppendSorted(out, *e.Payload);
  }
  if (e.Metadata && !e.Metadata->empty()) {
    appendKey(out, "metadata");
    json::AppendSorted(out, *e.Metadata);
  }
  if (e.RetryCount != 0) {
    appendKey(out, "retry_count");
    out += std::to_string(e.RetryCount);
  }
  if (e.MaxRetries != 0) {
    appendKey(out, "max_retries");
    out += std::to_string(e.MaxRetries);
  }
  out += '}';
  return out;
}

namespace {

// The words of the envelope's readers, which the agent's logs and ours
// have always carried.
constexpr json::BindTexts kEnvelopeTexts{.wrongType = "event field \"{}\": want {}"};

}  // namespace

core::Result<Event> Unmarshal(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return core::Fail("parse event: " + ec.message());
  // JSON null decodes to the zero envelope, as for any other absent value.
  if (v.is_null()) return Event{};
  if (!v.is_object()) return core::Fail("event: not a JSON object");
  const auto& o = v.get_object();
  Event e;
  json::Binder b(o, kEnvelopeTexts);
  // Keys are read in the order the text gives them, so that of two bad
  // fields the first one written is the one reported.
  for (const auto& kv : o) {
    std::string_view k = kv.key();
    if (k == "type") {
      b.Str(k, e.Type);
    } else if (k == "id") {
      b.Str(k, e.ID);
    } else if (k == "priority") {
      b.Int(k, e.Priority);
    } else if (k == "timestamp") {
      std::optional<std::string> stamp;
      b.OptStr(k, stamp);
      if (stamp) {
        auto t = core::ParseRFC3339(*stamp);
        if (!t) return core::FailWrap("event field \"timestamp\": ", t.error());
        e.Timestamp = *t;
        // A stamp written in UTC is written back in UTC.
        e.TimestampUTC = stamp->ends_with("Z");
      }
    } else if (k == "source_id") {
      b.Str(k, e.SourceID);
    } else if (k == "node_id") {
      b.Str(k, e.NodeID);
    } else if (k == "user_id") {
      b.OptStr(k, e.UserID);
    } else if (k == "site_id") {
      b.OptStr(k, e.SiteID);
    } else if (k == "payload") {
      b.OptObject(k, e.Payload);
    } else if (k == "metadata") {
      b.OptObject(k, e.Metadata);
    } else if (k == "retry_count") {
      b.Int(k, e.RetryCount);
    } else if (k == "max_retries") {
      b.Int(k, e.MaxRetries);
    }
    if (auto st = b.Result(); !st) return std::unexpected(st.error());
  }
  return e;
}

}  // namespace events
