#pragma once
// Errors are values: a full text for the log or the answer, and an optional
// identity that survives wrapping so that callers can recognise known cases.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

struct Error {
  std::string text;       // the whole message, wrapping prefixes included
  std::string_view id;    // identity of a known condition; empty when none

  const std::string& Text() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Identity of "the query returned no rows".
inline constexpr std::string_view kErrNoRows = "no rows in result set";

inline std::unexpected<Error> Fail(std::string text, std::string_view id = {}) {
  return std::unexpected(Error{std::move(text), id});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...), {}});
}

// Prefixes the text ("insert site: " + cause) and keeps the identity.
inline Error Wrap(std::string_view prefix, Error e) {
  e.text.insert(0, prefix);
  return e;
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, Error e) {
  return std::unexpected(Wrap(prefix, std::move(e)));
}

inline bool Is(const Error& e, std::string_view id) { return !id.empty() && e.id == id; }

}  // namespace core
