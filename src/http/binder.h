#pragma once
// Reading a JSON request body: the body, bounded, parsed as a JSON object,
// which json::Binder (core/json_binder.h) then decodes into the route's
// request record.

#include <cstddef>
#include <string_view>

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

}  // namespace http
