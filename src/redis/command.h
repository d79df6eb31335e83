#pragma once
// Encoding of commands: arguments to text, argument lists to the wire form
// (hiredis's formatter; binary-safe, nothing written by hand).

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace redis::detail {

template <class T>
std::string ToArg(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>,
                  "a Redis argument is a string or an integer");
    return std::to_string(v);
  }
}

// Appends one command; argv must not be empty.
void AppendCommand(std::string& out, const std::vector<std::string>& argv);

}  // namespace redis::detail
