/*
 * Turns the text values of a libpq result into C++ types. Most getters of Row fetch the value
 * through cell(), which checks the column index and notes NULL; the Opt forms then decode it, and
 * the plain number, boolean and time getters wrap them with a zero value for NULL. Text that does
 * not fit one of these types throws through badText, while bad JSON is reported in the return
 * value. ParseTextArray works on plain text and needs no result.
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

// Being noreturn, this can end a getter that has a return type, as in OptBool and TextArray.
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
  // The whole text must be consumed: "1.5x" stops at the x and gives nullopt, as does a value out
  // of range.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Row::Row(ResultPtr res, int row) : res_(std::move(res)), row_(row) {
  // cols_ is set only for a row that exists in the result; Columns() asks the result itself and so
  // does not depend on the row index.
  if (res_ && row >= 0 && row < PQntuples(res_.get())) cols_ = PQnfields(res_.get());
}

void Row::outOfRange(int col) const {
  throw std::out_of_range(fmt::format("db: column {} of row {} does not exist", col, row_));
}

Row::Cell Row::cell(int col) const {
  check(col);
  const pg_result* r = res_.get();
  // The pointer leads into the result's own memory, so views made from a cell last only as long as
  // the result.
  Cell c{PQgetvalue(r, row_, col), static_cast<size_t>(PQgetlength(r, row_, col)), false};
  // NULL reads as an empty text; only an empty text can be NULL.
  if (c.size == 0) c.null = PQgetisnull(r, row_, col) != 0;
  return c;
}

int Row::Columns() const { return res_ ? PQnfields(res_.get()) : 0; }

bool Row::IsNull(int col) const {
  check(col);
  return PQgetisnull(res_.get(), row_, col) != 0;
}

std::string_view Row::Raw(int col) const {
  auto c = cell(col);
  return {c.data, c.size};
}

std::optional<std::string_view> Row::OptRaw(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  return std::string_view(c.data, c.size);
}

std::string Row::String(int col) const {
  auto c = cell(col);
  return std::string(c.data, c.size);
}

std::optional<std::string> Row::OptString(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  return std::optional<std::string>(std::in_place, c.data, c.size);
}

std::optional<int64_t> Row::OptInt(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  std::string_view s(c.data, c.size);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects "12.5" (parsing stops at the dot), an empty text that is not NULL, and values beyond
  // 64 bits, rather than returning a part of the number.
  if (ec != std::errc() || end != s.data() + s.size()) badText(res_.get(), col, s, "an integer");
  return v;
}

int64_t Row::Int(int col) const { return OptInt(col).value_or(0); }

std::optional<double> Row::OptDouble(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  std::string_view s(c.data, c.size);
  auto v = parseDouble(s);
  if (!v) badText(res_.get(), col, s, "a number");
  return v;
}

double Row::Double(int col) const { return OptDouble(col).value_or(0); }

std::optional<bool> Row::OptBool(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  std::string_view s(c.data, c.size);
  if (s == "t") return true;
  if (s == "f") return false;
  badText(res_.get(), col, s, "a boolean");
}

bool Row::Bool(int col) const { return OptBool(col).value_or(false); }

std::optional<core::Time> Row::OptTime(int col) const {
  auto c = cell(col);
  if (c.null) return std::nullopt;
  std::string_view s(c.data, c.size);
  auto t = core::ParsePgTimestamp(s);
  if (!t) badText(res_.get(), col, s, "a time stamp");
  return *t;
}

core::Time Row::Time(int col) const { return OptTime(col).value_or(core::Time{}); }

std::vector<std::string> Row::TextArray(int col) const {
  auto c = cell(col);
  if (c.null) return {};
  std::string_view s(c.data, c.size);
  try {
    return ParseTextArray(s);
  } catch (const std::runtime_error&) {
    // Replaces the parser's general message with one that names the column and shows its text.
    badText(res_.get(), col, s, "a text array");
  }
}

std::optional<boost::json::value> Row::Json(int col) const {
  if (IsNull(col)) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(Raw(col), ec);
  // NULL and text that does not parse both give nullopt here; JsonChecked tells them apart.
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

Rows::Rows(ResultPtr res, int64_t affected)
    : res_(std::move(res)),
      size_(res_ ? static_cast<size_t>(PQntuples(res_.get())) : 0),
      affected_(affected) {}

std::string_view Rows::Command() const {
  if (!res_) return {};
  std::string_view tag = PQcmdStatus(const_cast<pg_result*>(res_.get()));
  // Keeps the first word of the command tag: "INSERT 0 5" gives "INSERT". Without a space, find
  // returns npos and the whole tag is kept. The view points into the result.
  return tag.substr(0, tag.find(' '));
}

// Reads a one-dimensional array in PostgreSQL's text form and throws std::runtime_error on
// anything else, nested arrays included.
std::vector<std::string> ParseTextArray(std::string_view s) {
  // A lower bound other than 1 is written as a "[2:3]=" prefix.
  if (!s.empty() && s.front() == '[') {
    auto eq = s.find('=');
    if (eq == std::string_view::npos) throw std::runtime_error("malformed array");
    // "[2:3]={a,b}" becomes "{a,b}"; the bounds themselves are dropped.
    s.remove_prefix(eq + 1);
  }
  if (s.size() < 2 || s.front() != '{' || s.back() != '}') throw std::runtime_error("malformed array");
  s = s.substr(1, s.size() - 2);
  std::vector<std::string> out;
  if (s.empty()) return out;
  // Each element is made once, straight from the text when it holds no
  // backslash (the usual case), from its unescaped runs otherwise.
  const size_t n = s.size();
  size_t i = 0;
  // Each pass starts with i < n, which the unchecked s[i] below relies on: the empty array has
  // returned already, and the end is tested after every comma.
  while (true) {
    if (s[i] == '"') {
      ++i;
      size_t end = s.find_first_of("\"\\", i);
      if (end == std::string_view::npos) throw std::runtime_error("malformed array");
      if (s[end] == '"') {
        out.emplace_back(s.substr(i, end - i));
      } else {
        std::string& item = out.emplace_back();
        // Each turn appends the run before the backslash, then the character after it as it is.
        // For "a\"b" the first turn adds a and the quote, and the append after the loop adds b.
        // Searching again from end + 2 keeps an escaped quote from closing the element.
        while (s[end] == '\\') {
          if (end + 1 >= n) throw std::runtime_error("malformed array");
          item.append(s.substr(i, end - i));
          item += s[end + 1];
          i = end + 2;
          end = s.find_first_of("\"\\", i);
          if (end == std::string_view::npos) throw std::runtime_error("malformed array");
        }
        item.append(s.substr(i, end - i));
      }
      i = end + 1;
    } else {
      size_t start = i;
      bool escaped = false;
      while (i < n && s[i] != ',') {
        if (s[i] == '{' || s[i] == '"') throw std::runtime_error("nested or malformed array");
        // Steps over the escaped character so that it is not taken for a separator or a brace:
        // a\,b is one element, "a,b".
        if (s[i] == '\\' && i + 1 < n) {
          escaped = true;
          ++i;
        }
        ++i;
      }
      std::string_view raw = s.substr(start, i - start);
      // An unquoted NULL is the null element; a text "NULL" is always quoted.
      if (raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' && (raw[2] | 0x20) == 'l' &&
          (raw[3] | 0x20) == 'l') {
        // The list has no null of its own, so a null element becomes an empty string and looks the
        // same as "". Setting bit 0x20 makes the comparison ignore case.
        out.emplace_back();
      } else if (!escaped) {
        out.emplace_back(raw);
      } else {
        std::string& item = out.emplace_back();
        for (size_t k = 0; k < raw.size(); ++k) {
          // Drops the backslash and keeps the character after it; a lone backslash at the very end
          // stays.
          if (raw[k] == '\\' && k + 1 < raw.size()) ++k;
          item += raw[k];
        }
      }
    }
    if (i == n) break;
    // After an element only a comma may follow, so text behind a closing quote, as in "a"b, is
    // malformed.
    if (s[i] != ',') throw std::runtime_error("malformed array");
    ++i;
    if (i == n) {
      out.emplace_back();  // "{a,}": an empty last element, as before
      break;
    }
  }
  return out;
}

}  // namespace db
