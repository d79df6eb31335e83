#pragma once
// A value bound to a $n placeholder. Every parameter travels as text (the
// statement casts where the type matters, "$1::uuid"), so a Param is simply
// the text or NULL.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/time.h"

namespace db {

class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::string s) : text_(std::move(s)) {}
  Param(std::string_view s) : text_(std::string(s)) {}
  Param(const char* s) {
    if (s != nullptr) text_ = s;
  }
  Param(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  Param(T v) : text_(std::to_string(v)) {}
  Param(double v);
  Param(float v) : Param(static_cast<double>(v)) {}
  Param(core::Time t);
  Param(const std::vector<std::string>& list);
  Param(const boost::json::value& v);
  template <class T>
  Param(const std::optional<T>& v) {
    if (v) text_ = Param(*v).text_;
  }

  bool IsNull() const { return !text_.has_value(); }
  // The text handed to libpq; nullptr means SQL NULL.
  const char* CStr() const { return text_ ? text_->c_str() : nullptr; }

 private:
  std::optional<std::string> text_;
};

// PostgreSQL array literal of texts: every element quoted, '"' and '\'
// escaped, so commas, braces, spaces and the word NULL stay plain text.
std::string TextArrayLiteral(const std::vector<std::string>& list);

// Shortest text that reads back as the same double; "NaN", "Infinity" and
// "-Infinity" as PostgreSQL spells them.
std::string FormatDouble(double v);

}  // namespace db
