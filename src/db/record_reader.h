#pragma once
// Reading a record from a row: the one way every service turns a row into
// a record. A record has one column list and one reader, both beside its
// type in models/; the reader takes the columns in the list's order, and
// the count of columns it took must equal the list's count, or the read
// throws std::logic_error (a fault in our code, never in the data).
//
// The pattern for a new record (copy it):
//
//   // models/site.h
//   struct SiteColumns {
//     static constexpr std::string_view kList =
//         "id::text, domain, owner_id::text, node_port, aliases, created_at";
//     static constexpr int kCount = db::CountColumns(kList);
//   };
//   core::Result<Site> ReadSite(const db::Row& row, int first = 0);
//
//   // models/site.cpp
//   core::Result<Site> ReadSite(const db::Row& row, int first) {
//     db::RecordReader r(row, SiteColumns::kCount, first);
//     Site s;
//     s.ID = r.String();
//     s.Domain = r.String();
//     s.OwnerID = r.String();
//     s.NodePort = r.OptInt();
//     s.Aliases = r.TextArray();
//     s.CreatedAt = r.Time();
//     if (auto st = r.Done(); !st) return std::unexpected(st.error());
//     return s;
//   }
//
//   // services/site_service.cpp: the statement names the list, the reader
//   // reads what it returns.
//   std::string sql = fmt::format("SELECT {} FROM sites WHERE id = $1::uuid", models::SiteColumns::kList);
//
//   // tests/unit/models/records_test.cpp: one line in the table of records,
//   // which reads a row of kCount NULL columns through the reader.
//
// A column with a decoding of its own (a JSON encoding) is read through
// Column(fn, "read metadata: "), where fn is `core::Result<T>(const Row&, int
// col)`; its failure is kept, the following columns are still taken, and
// Done() returns the first failure. `first` lets a statement return a
// record after other columns (or two records side by side).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/rows.h"

namespace db {

// The number of items of a select list: commas inside parentheses, brackets
// and quotes do not separate items ("COALESCE(r.name, 'user')" is one).
// An empty list has none.
constexpr int CountColumns(std::string_view list) {
  int items = 0, depth = 0;
  bool any = false;
  char quote = 0;
  for (char ch : list) {
    if (quote != 0) {
      if (ch == quote) quote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == '(' || ch == '[') {
      ++depth;
    } else if (ch == ')' || ch == ']') {
      --depth;
    } else if (ch == ',' && depth == 0) {
      ++items;
      any = false;
      continue;
    }
    if (ch != ' ' && ch != '\n' && ch != '\t') any = true;
  }
  return any ? items + 1 : items;
}

class RecordReader {
 public:
  // Reads `count` columns starting at `first`. Throws std::logic_error when
  // the row has fewer columns than that.
  RecordReader(const Row& row, int count, int first = 0);

  std::string String();  // "" when NULL
  // The text in place, valid as long as the row's result: for records that
  // keep their result (a list answer) instead of a copy of every value.
  std::string_view View() { return row_.Raw(next()); }
  std::optional<std::string_view> OptView() { return row_.OptRaw(next()); }
  std::optional<std::string> OptString();
  int64_t Int();  // 0 when NULL
  std::optional<int64_t> OptInt();
  double Double();  // 0 when NULL
  std::optional<double> OptDouble();
  bool Bool();  // false when NULL
  std::optional<bool> OptBool();
  core::Time Time();  // the zero time when NULL
  std::optional<core::Time> OptTime();
  std::vector<std::string> TextArray();  // NULL and {} give an empty list
  // json/jsonb; NULL gives JSON null, text that does not parse fails the
  // record (Done) and gives JSON null.
  boost::json::value Json();

  // A column read by a decoder of its own, `core::Result<T>(const Row&, int)`.
  // A failure is kept (its text prefixed with `context`) and gives T{}.
  template <class F>
  auto Column(F decode, std::string_view context) {
    int col = next();
    auto res = decode(row_, col);
    using T = typename decltype(res)::value_type;
    if (!res) {
      keep(core::Wrap(context, std::move(res.error())));
      return T{};
    }
    return T(std::move(*res));
  }

  // Passes over columns that the record does not keep.
  void Skip(int n = 1);

  // Ends the record. Throws std::logic_error when fewer columns were taken
  // than the list has; otherwise the first failure of a column, if any.
  [[nodiscard]] core::Status Done();

  const Row& RowRef() const { return row_; }
  int Taken() const { return next_ - first_; }

 private:
  // The next column's index; throws past the list's end.
  int next() {
    if (next_ >= end_) pastTheEnd();
    return next_++;
  }
  [[noreturn]] void pastTheEnd() const;
  void keep(core::Error e);

  const Row& row_;
  int first_;
  int end_;
  int next_;
  std::optional<core::Error> failure_;
};

// Every row of a result through a record's reader, `core::Result<T>(const
// Row&, int first)`; the first failure is the answer, unchanged.
template <class Read>
auto ReadAll(const Rows& rows, Read read) -> core::Result<std::vector<typename decltype(read(Row{}, 0))::value_type>> {
  using T = typename decltype(read(Row{}, 0))::value_type;
  std::vector<T> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto rec = read(row, 0);
    if (!rec) return std::unexpected(std::move(rec.error()));
    out.push_back(std::move(*rec));
  }
  return out;
}

// The first row through the reader, or nullopt when there is none.
template <class Read>
auto ReadOptional(const Rows& rows, Read read)
    -> core::Result<std::optional<typename decltype(read(Row{}, 0))::value_type>> {
  using T = typename decltype(read(Row{}, 0))::value_type;
  if (rows.empty()) return std::optional<T>{};
  auto rec = read(rows[0], 0);
  if (!rec) return std::unexpected(std::move(rec.error()));
  return std::optional<T>(std::move(*rec));
}

}  // namespace db
