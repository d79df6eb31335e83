#pragma once
// Errors are values: a full text for the log or the answer, an optional
// identity that survives wrapping so that callers can recognise known cases,
// a small kind that says what sort of failure it is, and, for an error the
// database server sent, its SQLSTATE. Callers decide by identity, kind or
// SQLSTATE, never by reading the text back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace core {

// What sort of failure an error is. The controllers turn a kind into an
// answer's status; core itself knows no HTTP.
enum class ErrorKind : uint8_t {
  Internal,     // anything not classified below
  NotFound,     // the thing asked for does not exist (or is not the caller's)
  Invalid,      // the caller's input breaks a rule
  Conflict,     // the input collides with what exists (a name in use)
  Forbidden,    // the caller may not do this
  Unavailable,  // a dependency could not be reached or did not answer in time
};

struct Error {
  Error() = default;
  Error(std::string text_, std::string_view id_ = {}, ErrorKind kind_ = ErrorKind::Internal)
      : text(std::move(text_)), id(id_), kind(kind_) {}

  std::string text;       // the whole message, wrapping prefixes included
  std::string_view id;    // identity of a known condition; empty when none
  ErrorKind kind = ErrorKind::Internal;
  std::string sqlState;   // the five-character SQLSTATE of a database server error; empty otherwise
  std::string constraint; // the constraint or index a database server error names; empty otherwise

  const std::string& Text() const { return text; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Identity of "the query returned no rows".
inline constexpr std::string_view kErrNoRows = "no rows in result set";

inline std::unexpected<Error> Fail(std::string text, std::string_view id = {},
                                   ErrorKind kind = ErrorKind::Internal) {
  return std::unexpected(Error{std::move(text), id, kind});
}

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error{fmt::format(f, std::forward<Args>(args)...)});
}

// Prefixes the text ("insert site: " + cause) and keeps every other field.
inline Error Wrap(std::string_view prefix, Error e) {
  e.text.insert(0, prefix);
  return e;
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, Error e) {
  return std::unexpected(Wrap(prefix, std::move(e)));
}

inline bool Is(const Error& e, std::string_view id) { return !id.empty() && e.id == id; }

}  // namespace core
