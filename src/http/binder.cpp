/*
 * Turns a request body into typed fields. The body text becomes a JSON object, and a Binder then
 * reads it through chained calls, one per field, each writing straight into the caller's variable.
 * The calls share one error slot: once it is set, lookups find nothing, so later fields keep what
 * they held and the first failure is the one reported. Ask for the result before using the fields,
 * because those bound ahead of a failure are already written.
 */
#include "http/binder.h"

#include <cmath>

#include <boost/json.hpp>

namespace http {

core::Result<boost::json::object> ParseJsonObject(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return core::Fail("request body is empty");
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return core::Fail("invalid JSON: " + ec.message());
  // An empty object lets the binder name the first missing required field instead of refusing the
  // body as a whole.
  if (v.is_null()) return boost::json::object{};
  if (!v.is_object()) return core::Fail("request body must be a JSON object");
  return std::move(v.get_object());
}

boost::asio::awaitable<core::Result<boost::json::object>> ReadJsonObject(Context& c, size_t limit) {
  auto body = co_await c.Body().ReadAll(limit);
  if (!body) co_return std::unexpected(body.error());
  co_return ParseJsonObject(*body);
}

bool AnswerTooLarge(Context& c, const core::Error& e) {
  if (!core::Is(e, kErrBodyTooLarge)) return false;
  c.Error(413, "request body too large");
  return true;
}

// An absent key, a null and an earlier failure look alike to the callers. The pointer leads into
// the object the Binder only refers to, so that object must outlive the binding.
const boost::json::value* Binder::find(std::string_view key) {
  if (error_) return nullptr;
  auto it = o_.find(key);
  if (it == o_.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

void Binder::fail(std::string text) {
  if (!error_) error_ = std::move(text);
}

Binder& Binder::Str(std::string_view key, std::string& out, bool required) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) {
      fail(fmt::format("field \"{}\" must be a string", key));
      return *this;
    }
    out = std::string(v->get_string());
  }
  // With out empty beforehand, a missing key, null and "" all end here.
  if (required && !error_ && out.empty()) fail(fmt::format("field \"{}\" is required", key));
  return *this;
}

// "" sets out to an empty string while a missing key or null leaves it untouched, so a caller can
// tell a cleared field from one not sent.
Binder& Binder::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_string()) {
      fail(fmt::format("field \"{}\" must be a string", key));
      return *this;
    }
    out = std::string(v->get_string());
  }
  return *this;
}

namespace {

// The parser stores 5.0 and 1e3 as doubles, so both are refused; 9223372036854775808 arrives
// unsigned, one past the signed maximum, and is refused too.
std::optional<int64_t> asInt(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    if (v.get_uint64() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get_uint64());
  }
  return std::nullopt;
}

}  // namespace

Binder& Binder::Int(std::string_view key, int64_t& out, bool required,
                    std::optional<std::pair<int64_t, int64_t>> range) {
  bool present = false;
  if (const auto* v = find(key)) {
    auto i = asInt(*v);
    if (!i) {
      fail(fmt::format("field \"{}\" must be an integer", key));
      return *this;
    }
    out = *i;
    present = true;
  }
  if (error_) return *this;
  // Presence goes first: for a range of 1 to 10, a sent 0 is "required" on a required field but
  // out of range on an optional one. An absent optional field skips the range, so its default may
  // lie outside it.
  if (required && (!present || out == 0)) {
    fail(fmt::format("field \"{}\" is required", key));
  } else if (range && present && (out < range->first || out > range->second)) {
    fail(fmt::format("field \"{}\" must be between {} and {}", key, range->first, range->second));
  }
  return *this;
}

Binder& Binder::OptInt(std::string_view key, std::optional<int64_t>& out) {
  if (const auto* v = find(key)) {
    auto i = asInt(*v);
    if (!i) {
      fail(fmt::format("field \"{}\" must be an integer", key));
      return *this;
    }
    out = *i;
  }
  return *this;
}

Binder& Binder::Double(std::string_view key, double& out) {
  if (const auto* v = find(key)) {
    if (v->is_double()) {
      out = v->get_double();
    } else if (v->is_int64()) {
      out = static_cast<double>(v->get_int64());
    } else if (v->is_uint64()) {
      out = static_cast<double>(v->get_uint64());
    } else {
      fail(fmt::format("field \"{}\" must be a number", key));
    }
  }
  return *this;
}

Binder& Binder::Bool(std::string_view key, bool& out) {
  std::optional<bool> v;
  // The local optional stays empty on a missing, null or mistyped value, which keeps the caller's
  // default in out.
  OptBool(key, v);
  if (v) out = *v;
  return *this;
}

Binder& Binder::OptBool(std::string_view key, std::optional<bool>& out) {
  if (const auto* v = find(key)) {
    if (!v->is_bool()) {
      fail(fmt::format("field \"{}\" must be a boolean", key));
      return *this;
    }
    out = v->get_bool();
  }
  return *this;
}

Binder& Binder::StrList(std::string_view key, std::vector<std::string>& out, bool required) {
  if (const auto* v = find(key)) {
    if (!v->is_array()) {
      fail(fmt::format("field \"{}\" must be a list of strings", key));
      return *this;
    }
    // Collected apart so that a bad element halfway leaves out unchanged. A null element becomes
    // "", so [null] satisfies required while [] does not.
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
      if (e.is_null()) {
        items.emplace_back();
        continue;
      }
      if (!e.is_string()) {
        fail(fmt::format("field \"{}\" must be a list of strings", key));
        return *this;
      }
      items.emplace_back(e.get_string());
    }
    out = std::move(items);
  }
  if (required && !error_ && out.empty()) fail(fmt::format("field \"{}\" is required", key));
  return *this;
}

Binder& Binder::Object(std::string_view key, boost::json::object& out) {
  if (const auto* v = find(key)) {
    if (!v->is_object()) {
      fail(fmt::format("field \"{}\" must be an object", key));
      return *this;
    }
    out = v->get_object();
  }
  return *this;
}

// Takes any JSON type, so this call cannot fail.
Binder& Binder::Any(std::string_view key, boost::json::value& out) {
  if (const auto* v = find(key)) out = *v;
  return *this;
}

core::Status Binder::Result() const {
  if (error_) return core::Fail(*error_);
  return {};
}

}  // namespace http
