/*
 * Turns the text cells of a libpq result into C++ values. Column reads go through check() before
 * libpq is asked. The Opt methods map NULL to nullopt and parse the rest, and Int, Double, Bool
 * and Time build on them, with a zero value in place of NULL. Text that does not fit its type ends
 * in badText(), except for JSON, whose failures are returned. Rows wraps a whole result, and
 * ParseTextArray() splits the text of an array column.
 */
#include "db/rows.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <libpq-fe.h>

namespace db {

namespace {

// Being [[noreturn]], it lets OptBool and TextArray end in this call without returning a value.
[[noreturn]] void badText(const pg_result* res, int col, std::string_view text, std::string_view kind) {
  throw std::runtime_error(fmt::format("db: column {} ({:?}): cannot read {:?} as {}", col,
                                       PQfname(res, col), text, kind));
}

std::optional<double> parseDouble(std::string_view s) {
  if (s == "NaN") return std::nan("");
  if (s == "Infinity") return HUGE_VAL;
  if (s == "-Infinity") return -HUGE_VAL;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: "12abc" parses as 12 without an error but stops before the end, and
  // "1e400" is used up whole but is out of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

void Row::check(int col) const {
  // A default-made Row has no result, so a read of any column throws here instead of passing a
  // null pointer to libpq.
  if (!res_ || col < 0 || col >= PQnfields(res_.get()) || row_ >= PQntuples(res_.get())) {
    throw std::out_of_range(fmt::format("db: column {} of row {} does not exist", col, row_));
  }
}

int Row::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Row::IsNull(int col) const {
  check(col);
  return PQgetisnull(res_.get(), row_, col) != 0;
}

std::string_view Row::Raw(int col) const {
  check(col);
  // The view points into the result's own memory: it is valid while some Row or Rows still holds
  // that result.
  return {PQgetvalue(res_.get(), row_, col),
          static_cast<size_t>(PQgetlength(res_.get(), row_, col))};
}

std::string Row::String(int col) const { return std::string(Raw(col)); }

std::optional<std::string> Row::OptString(int col) const {
  if (IsNull(col)) return std::nullopt;
  return String(col);
}

std::optional<int64_t> Row::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  auto s = Raw(col);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Covers overflow as well: 9223372036854775808 is one too many for int64_t and throws, it does
  // not wrap.
  if (ec != std::errc() || end != s.data() + s.size()) badText(res_.get(), col, s, "an integer");
  return v;
}

// The fallback replaces NULL alone; text that is not an integer still throws from OptInt.
int64_t Row::Int(int col) const { return OptInt(col).value_or(0); }

std::optional<double> Row::OptDouble(int col) const {
  if (IsNull(col)) return std::nullopt;
  auto s = Raw(col);
  auto v = parseDouble(s);
  if (!v) badText(res_.get(), col, s, "a number");
  return v;
}

double Row::Double(int col) const { return OptDouble(col).value_or(0); }

std::optional<bool> Row::OptBool(int col) const {
  if (IsNull(col)) return std::nullopt;
  auto s = Raw(col);
  if (s == "t") return true;
  if (s == "f") return false;
  badText(res_.get(), col, s, "a boolean");
}

bool Row::Bool(int col) const { return OptBool(col).value_or(false); }

std::optional<core::Time> Row::OptTime(int col) const {
  if (IsNull(col)) return std::nullopt;
  auto s = Raw(col);
  auto t = core::ParsePgTimestamp(s);
  if (!t) badText(res_.get(), col, s, "a time stamp");
  return *t;
}

core::Time Row::Time(int col) const { return OptTime(col).value_or(core::Time{}); }

std::vector<std::string> Row::TextArray(int col) const {
  if (IsNull(col)) return {};
  auto s = Raw(col);
  try {
    return ParseTextArray(s);
  } catch (const std::runtime_error&) {
    // Throws again with the column's number, name and text, which ParseTextArray does not know.
    badText(res_.get(), col, s, "a text array");
  }
}

std::optional<boost::json::value> Row::Json(int col) const {
  if (IsNull(col)) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(Raw(col), ec);
  // NULL and bad text look the same to the caller here, while the JSON text "null" gives a value
  // that holds JSON null. JsonChecked tells bad text apart, but not NULL from JSON null.
  if (ec) return std::nullopt;
  return v;
}

core::Result<boost::json::value> Row::JsonChecked(int col) const {
  if (IsNull(col)) return boost::json::value(nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(Raw(col), ec);
  if (ec) return core::Failf("column {} ({:?}): invalid JSON: {}", col, PQfname(res_.get(), col), ec.message());
  return v;
}

// size_ is computed from res_, not from the moved-from parameter; this works because res_ is
// declared first in the class and so is initialised first.
Rows::Rows(ResultPtr res, int64_t affected)
    : res_(std::move(res)),
      size_(res_ ? static_cast<size_t>(PQntuples(res_.get())) : 0),
      affected_(affected) {}

std::string_view Rows::Command() const {
  if (!res_) return {};
  std::string_view tag = PQcmdStatus(const_cast<pg_result*>(res_.get()));
  // "INSERT 0 3" gives "INSERT". A tag without a space, such as "ROLLBACK", is kept whole, as
  // find() then returns npos.
  return tag.substr(0, tag.find(' '));
}

std::vector<std::string> ParseTextArray(std::string_view s) {
  // A lower bound other than 1 is written as a "[2:3]=" prefix.
  if (!s.empty() && s.front() == '[') {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) throw std::runtime_error("malformed array");
    // For "[2:3]={a,b}" the '=' is at index 5, so six characters go and "{a,b}" remains; the
    // bounds themselves are dropped.
    s.remove_prefix(eq + 1);
  }
  // The size test comes first so that front() and back() are not called on empty text and a lone
  // "{" does not pass.
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') throw std::runtime_error("malformed array");
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t i = 0;
  // One pass reads one element, then ends at the end of the text or steps over a comma.
  // {a,"b,c",NULL} gives three items: a, then b,c and then an empty string.
  while (true) {
    std::string item;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char ch = s[i++];
        if (ch == '\\' && i < s.size()) {
          // The character after a backslash is taken as it is, so an escaped quote does not close
          // the element.
          item += s[i++];
        } else if (ch == '"') {
          closed = true;
          break;
        } else {
          item += ch;
        }
      }
      if (!closed) throw std::runtime_error("malformed array");
    } else {
      size_t start = i;
      while (i < s.size() && s[i] != ',') {
        // Stops nested arrays: {{a},{b}} fails at its inner brace instead of being flattened.
        if (s[i] == '{' || s[i] == '"') throw std::runtime_error("nested or malformed array");
        // Steps over the escaped character too, so that an escaped comma does not end the element.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        ++i;
      }
      std::string_view raw = s.substr(start, i - start);
      // An unquoted NULL is the null element; a text "NULL" is always quoted.
      if (raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' && (raw[2] | 0x20) == 'l' &&
          (raw[3] | 0x20) == 'l') {
        // With raw emptied, the copy loop below adds nothing and the element becomes "".
        raw = {};
      }
      for (size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
        item += raw[k];
      }
    }
    out.push_back(std::move(item));
    if (i == s.size()) break;
    // Matters after a closing quote, where other text may follow: {"a"b} is refused here.
    if (s[i] != ',') throw std::runtime_error("malformed array");
    ++i;
  }
  return out;
}

}  // namespace db
