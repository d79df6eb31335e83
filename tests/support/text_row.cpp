/*
 * Builds a one-row libpq result in memory, with no connection, and hands it over as a db::Row on
 * row 0. libpq fixes the order: columns are described before fields are stored, and storing into
 * row 0 is what adds the row.
 */
#include "support/text_row.h"

#include <new>
#include <stdexcept>

#include <libpq-fe.h>

namespace testsupport {

db::Row TextRow(const std::vector<std::optional<std::string>>& columns) {
  PGresult* res = PQmakeEmptyPGresult(nullptr, PGRES_TUPLES_OK);
  if (res == nullptr) throw std::bad_alloc();
  // From here on the result is cleared on the throwing paths too. PQclear takes a mutable pointer,
  // hence the const_cast.
  db::ResultPtr owned(res, [](const pg_result* r) { PQclear(const_cast<pg_result*>(r)); });

  std::vector<std::string> names(columns.size());
  std::vector<PGresAttDesc> attrs(columns.size());
  for (size_t i = 0; i < columns.size(); ++i) {
    names[i] = "c" + std::to_string(i);
    attrs[i] = PGresAttDesc{};
    attrs[i].name = names[i].data();
    attrs[i].typlen = -1;
    attrs[i].atttypmod = -1;
  }
  if (!columns.empty() && PQsetResultAttrs(res, static_cast<int>(attrs.size()), attrs.data()) == 0)
    throw std::runtime_error("text row: cannot describe the columns of a text row");
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& v = columns[i];
    // A length of -1 stores NULL.
    int ok = v ? PQsetvalue(res, 0, static_cast<int>(i), const_cast<char*>(v->data()), static_cast<int>(v->size()))
               : PQsetvalue(res, 0, static_cast<int>(i), nullptr, -1);
    if (ok == 0) throw std::runtime_error("text row: cannot fill a text row");
  }
  return db::Row(std::move(owned), 0);
}

}  // namespace testsupport
