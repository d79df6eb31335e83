#pragma once
// Query results in PostgreSQL's text format. A Row shares ownership of its
// result, so rows may outlive the Rows they came from.
//
// Reading a column as a type its text does not have (Int of "abc", Time of
// "infinity") is a fault in the statement, not in the data: it throws
// std::runtime_error, and a column index out of range throws std::out_of_range.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/time.h"

struct pg_result;

namespace db {

using ResultPtr = std::shared_ptr<const pg_result>;

class Row {
 public:
  Row() = default;
  Row(ResultPtr res, int row);

  int Columns() const;
  bool IsNull(int col) const;
  std::string_view Raw(int col) const;  // text as PostgreSQL sent it; "" when NULL
  std::optional<std::string_view> OptRaw(int col) const;  // nullopt when NULL

  std::string String(int col) const;  // "" when NULL
  std::optional<std::string> OptString(int col) const;
  int64_t Int(int col) const;  // 0 when NULL
  std::optional<int64_t> OptInt(int col) const;
  double Double(int col) const;  // 0 when NULL
  std::optional<double> OptDouble(int col) const;
  bool Bool(int col) const;  // false when NULL
  std::optional<bool> OptBool(int col) const;
  core::Time Time(int col) const;  // timestamptz; the zero time when NULL
  std::optional<core::Time> OptTime(int col) const;
  // One-dimensional text[]: NULL and {} give an empty list, NULL elements "".
  std::vector<std::string> TextArray(int col) const;
  // json/jsonb; nullopt when NULL or when the text does not parse.
  std::optional<boost::json::value> Json(int col) const;
  // json/jsonb; NULL gives JSON null, text that does not parse an error.
  core::Result<boost::json::value> JsonChecked(int col) const;

 private:
  // A list of 20 records reads some 500 values: the bounds are taken once
  // per row and a value costs one look into the result, not three.
  struct Cell {
    const char* data;
    size_t size;
    bool null;
  };
  Cell cell(int col) const;
  void check(int col) const {
    if (col < 0 || col >= cols_) outOfRange(col);
  }
  [[noreturn]] void outOfRange(int col) const;

  ResultPtr res_;
  int row_ = 0;
  int cols_ = 0;  // 0 when the row does not exist, so every column is out of range
};

class Rows {
 public:
  class iterator {
   public:
    using value_type = Row;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const Rows* rows, size_t i) : rows_(rows), i_(i) {}
    Row operator*() const { return (*rows_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      auto old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const Rows* rows_ = nullptr;
    size_t i_ = 0;
  };

  Rows() = default;
  Rows(ResultPtr res, int64_t affected);

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Row operator[](size_t i) const { return Row(res_, static_cast<int>(i)); }
  iterator begin() const { return iterator(this, 0); }
  iterator end() const { return iterator(this, size_); }
  // Rows inserted, updated, deleted or returned, as the command tag says.
  int64_t Affected() const { return affected_; }
  // The command tag's word ("SELECT", "INSERT", "ROLLBACK", ...).
  std::string_view Command() const;

 private:
  ResultPtr res_;
  size_t size_ = 0;
  int64_t affected_ = 0;
};

// Splits PostgreSQL's output of a one-dimensional array into its element
// texts; NULL elements become "". Throws std::runtime_error on text that is
// not an array.
std::vector<std::string> ParseTextArray(std::string_view text);

}  // namespace db
