/*
 * Copies typed fields from a JSON object into a caller's variables through chained calls. Each
 * reader asks one lookup for its value and does its type check only if it gets one. A failure goes
 * into a slot that nested binders share by pointer, so an error deep in a list also stops the
 * outer chain. Reading the result at the end is what reveals a failure; until then the variables
 * may be only partly filled.
 */
#include "core/json_binder.h"

#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace json {

namespace {

// An integer may be stored as signed or unsigned, so both kinds are tried; 2^63 and above does not
// fit and gives nullopt. So does a double, even a whole one such as 5.0.
std::optional<int64_t> asInt(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.get_uint64());
  return std::nullopt;
}

}  // namespace

// Testing the failure slot first is what turns later calls into no-ops: after a failure every key
// looks absent.
const boost::json::value* Binder::find(std::string_view key) const {
  if (*error_) return nullptr;
  auto it = o_.find(key);
  if (it == o_.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Binder& Binder::fail(std::string text) {
  if (!*error_) *error_ = std::move(text);
  return *this;
}

// The format comes from the text table at run time, hence fmt::runtime: its placeholders are not
// checked at compile time, and a malformed one throws when the failure is worded.
Binder& Binder::wrongType(std::string_view key, std::string_view want) {
  return fail(fmt::format(fmt::runtime(texts_.wrongType), path(key), want));
}

Binder& Binder::Str(std::string_view key, std::string& out, bool required) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) return wrongType(key, texts_.aString);
    out = std::string(v->get_string());
  }
  // The test looks at `out`, not at the key, so a text that was there before the call also
  // satisfies it.
  if (required && !*error_ && out.empty()) fail(fmt::format(fmt::runtime(texts_.required), path(key)));
  return *this;
}

Binder& Binder::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) return wrongType(key, texts_.aString);
    out = std::string(v->get_string());
  }
  return *this;
}

Binder& Binder::Int(std::string_view key, int64_t& out, bool required,
                    std::optional<std::pair<int64_t, int64_t>> range) {
  // Keeps a missing key apart from a value the caller had already put in `out`: the range is
  // applied only to what was read from the JSON.
  bool present = false;
  if (const auto* v = find(key)) {
    auto i = asInt(*v);
    if (!i) return wrongType(key, texts_.anInteger);
    out = *i;
    present = true;
  }
  if (*error_) return *this;
  // Zero counts as missing, and this comes before the range, so a required 0 is reported as
  // required even where the range would exclude it. Both range ends are allowed: with {1, 10}, 10
  // passes and 11 fails.
  if (required && (!present || out == 0)) {
    fail(fmt::format(fmt::runtime(texts_.required), path(key)));
  } else if (range && present && (out < range->first || out > range->second)) {
    fail(fmt::format(fmt::runtime(texts_.outOfRange), path(key), range->first, range->second));
  }
  return *this;
}

Binder& Binder::OptInt(std::string_view key, std::optional<int64_t>& out) {
  if (const auto* v = find(key)) {
    auto i = asInt(*v);
    if (!i) return wrongType(key, texts_.anInteger);
    out = *i;
  }
  return *this;
}

Binder& Binder::Uint(std::string_view key, uint64_t& out) {
  if (const auto* v = find(key)) {
    // Both kinds are needed: parsed text gives a small number such as 5 as int64 and only values
    // above the int64 maximum as uint64. A negative number fails.
    if (v->is_uint64()) {
      out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out = static_cast<uint64_t>(v->get_int64());
    } else {
      return wrongType(key, texts_.anUnsigned);
    }
  }
  return *this;
}

Binder& Binder::Double(std::string_view key, double& out) {
  if (const auto* v = find(key)) {
    // Accepts integers as well as doubles; an integer beyond 2^53 may be rounded by the
    // conversion.
    if (!v->is_number()) return wrongType(key, texts_.aNumber);
    out = v->to_number<double>();
  }
  return *this;
}

Binder& Binder::Bool(std::string_view key, bool& out) {
  std::optional<bool> v;
  OptBool(key, v);
  if (v) out = *v;
  return *this;
}

Binder& Binder::OptBool(std::string_view key, std::optional<bool>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_bool()) return wrongType(key, texts_.aBoolean);
    out = v->get_bool();
  }
  return *this;
}

Binder& Binder::Time(std::string_view key, core::ZonedTime& out) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) return wrongType(key, texts_.aTime);
    auto t = core::ParseZonedTime(v->get_string());
    if (!t) return wrongType(key, texts_.aTime);
    out = *t;
  }
  return *this;
}

Binder& Binder::StrList(std::string_view key, std::vector<std::string>& out, bool required) {
  if (const auto* v = find(key)) {
    if (!v->is_array()) return wrongType(key, texts_.aStringList);
    // Collected aside and moved at the end, so a bad element leaves `out` untouched.
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
      if (e.is_null()) {
        items.emplace_back();
      } else if (e.is_string()) {
        items.emplace_back(e.get_string());
      } else {
        return wrongType(key, texts_.aStringList);
      }
    }
    out = std::move(items);
  }
  if (required && !*error_ && out.empty()) fail(fmt::format(fmt::runtime(texts_.required), path(key)));
  return *this;
}

Binder& Binder::IntList(std::string_view key, std::optional<std::vector<int64_t>>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_array()) return wrongType(key, texts_.anIntegerList);
    std::vector<int64_t> items;
    for (const auto& e : v->get_array()) {
      // A null element becomes 0 before the integer check, so [1, null] gives {1, 0}, while [1,
      // "2"] fails. An empty list still sets `out`, unlike a missing key.
      auto i = e.is_null() ? std::optional<int64_t>(0) : asInt(e);
      if (!i) return wrongType(key, texts_.anIntegerItem);
      items.push_back(*i);
    }
    out = std::move(items);
  }
  return *this;
}

Binder& Binder::Object(std::string_view key, boost::json::object& out) {
  if (const auto* v = find(key)) {
    if (!v->is_object()) return wrongType(key, texts_.anObject);
    out = v->get_object();
  }
  return *this;
}

Binder& Binder::OptObject(std::string_view key, std::optional<boost::json::object>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_object()) return wrongType(key, texts_.anObject);
    out = v->get_object();
  }
  return *this;
}

Binder& Binder::Any(std::string_view key, boost::json::value& out) {
  if (const auto* v = find(key)) out = *v;
  return *this;
}

core::Status Binder::Result() const {
  // The first star follows the pointer to the shared slot, the second opens the optional. The
  // error carries the text alone, with no identity and the default kind Internal.
  if (*error_) return core::Fail(**error_);
  return {};
}

}  // namespace json
