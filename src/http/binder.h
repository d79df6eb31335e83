#pragma once
// Binding of JSON request bodies. A body is decoded into the route's request
// record: unknown keys are ignored, a value of the wrong JSON type fails, and
// only the presence and range rules that a route states are checked. A JSON
// null leaves a field at its zero value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "http/context.h"

namespace http {

inline constexpr size_t kDefaultBodyLimit = 1 << 20;

// Reads the body (at most `limit` bytes) and parses it with ParseJsonObject.
// A body over the limit fails with the identity kErrBodyTooLarge.
boost::asio::awaitable<core::Result<boost::json::object>> ReadJsonObject(
    Context& c, size_t limit = kDefaultBodyLimit);

// A body's text parsed as a JSON object: a blank body and anything but an
// object fail, JSON null gives an empty object.
core::Result<boost::json::object> ParseJsonObject(std::string_view body);

// Answers 413 {"error": "request body too large"} when the error is that
// one; returns whether it answered.
bool AnswerTooLarge(Context& c, const core::Error& e);

class Binder {
 public:
  explicit Binder(const boost::json::object& o) : o_(o) {}

  // `required`: present, not null, and not empty (strings) or not zero (numbers).
  Binder& Str(std::string_view key, std::string& out, bool required = false);
  Binder& OptStr(std::string_view key, std::optional<std::string>& out);
  Binder& Int(std::string_view key, int64_t& out, bool required = false,
              std::optional<std::pair<int64_t, int64_t>> range = std::nullopt);
  Binder& OptInt(std::string_view key, std::optional<int64_t>& out);
  Binder& Double(std::string_view key, double& out);
  Binder& Bool(std::string_view key, bool& out);
  Binder& OptBool(std::string_view key, std::optional<bool>& out);
  Binder& StrList(std::string_view key, std::vector<std::string>& out, bool required = false);
  Binder& Object(std::string_view key, boost::json::object& out);
  Binder& Any(std::string_view key, boost::json::value& out);

  // The first failure, if any.
  core::Status Result() const;

 private:
  const boost::json::value* find(std::string_view key);
  void fail(std::string text);

  const boost::json::object& o_;
  std::optional<std::string> error_;
};

}  // namespace http
