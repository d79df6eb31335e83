/*
 * Hands out the columns of one row in list order: each typed read takes the next index from next()
 * and leaves the decoding to Row. The constructor fixes the range of columns, and Done() checks
 * that all of it was taken, so a reader that takes too few or too many columns throws.
 */
#include "db/record_reader.h"

#include <fmt/format.h>

namespace db {

RecordReader::RecordReader(const Row& row, int count, int first)
    : row_(row), first_(first), end_(first + count), next_(first) {
  // With first 2 and count 6, end_ is 8 and the row needs at least 8 columns; further columns are
  // allowed. The row is held by reference and must outlive the reader.
  if (first < 0 || count < 0 || row.Columns() < end_) {
    throw std::logic_error(fmt::format("db: the record reads columns {} to {}, the row has {}", first, end_ - 1,
                                       row.Columns()));
  }
}

void RecordReader::pastTheEnd() const {
  throw std::logic_error(fmt::format("db: the reader takes more than the {} columns of its list", end_ - first_));
}

void RecordReader::keep(core::Error e) {
  if (!failure_) failure_ = std::move(e);
}

std::string RecordReader::String() { return row_.String(next()); }
std::optional<std::string> RecordReader::OptString() { return row_.OptString(next()); }
int64_t RecordReader::Int() { return row_.Int(next()); }
std::optional<int64_t> RecordReader::OptInt() { return row_.OptInt(next()); }
double RecordReader::Double() { return row_.Double(next()); }
std::optional<double> RecordReader::OptDouble() { return row_.OptDouble(next()); }
bool RecordReader::Bool() { return row_.Bool(next()); }
std::optional<bool> RecordReader::OptBool() { return row_.OptBool(next()); }
core::Time RecordReader::Time() { return row_.Time(next()); }
std::optional<core::Time> RecordReader::OptTime() { return row_.OptTime(next()); }
std::vector<std::string> RecordReader::TextArray() { return row_.TextArray(next()); }

boost::json::value RecordReader::Json() {
  auto v = row_.JsonChecked(next());
  if (!v) {
    // The index was already taken, so the columns after a bad one still line up and the count in
    // Done() holds.
    keep(std::move(v.error()));
    return nullptr;
  }
  return std::move(*v);
}

void RecordReader::Skip(int n) {
  for (int i = 0; i < n; ++i) (void)next();
}

// The count is checked before the kept failure, so a miscounted reader throws even when a column
// also failed to decode.
core::Status RecordReader::Done() {
  if (next_ != end_) {
    throw std::logic_error(fmt::format("db: the reader took {} of the {} columns of its list", next_ - first_,
                                       end_ - first_));
  }
  if (failure_) return std::unexpected(std::move(*failure_));
  return {};
}

}  // namespace db
