#include "http/binder.h"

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

}  // namespace http
