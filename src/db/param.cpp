#include "db/param.h"

#include <charconv>
#include <cmath>

#include "core/json.h"

namespace db {

std::string FormatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string TextArrayLiteral(const std::vector<std::string>& list) {
  std::string out = "{";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char ch : list[i]) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  out += '}';
  return out;
}

Param::Param(double v) : text_(FormatDouble(v)) {}

// PostgreSQL keeps microseconds and would round the rest; cutting here makes
// the stored value the one a caller gets when it truncates the same way.
Param::Param(core::Time t) {
  t.nsec -= t.nsec % 1000;
  text_ = core::FormatRFC3339UTC(t);
}

Param::Param(const std::vector<std::string>& list) : text_(TextArrayLiteral(list)) {}

Param::Param(const boost::json::value& v) : text_(json::Serialize(v)) {}

}  // namespace db
