#pragma once
// Guarded updates: the only way the agent moves a row's status. Each
// update names the statuses it expects to find and, for tables with
// soft deletion, touches live rows only:
//
//   UPDATE sites SET config_status = $3, config_error = $4, updated_at = now()
//    WHERE id = $1::uuid AND deleted_at IS NULL AND config_status = ANY($2::text[])
//
// A row that was deleted, or whose status someone else moved meanwhile (a
// new request set it back to "generating", an administrator deleted the
// site), is left alone, and the caller learns it (Moved() false) instead
// of overwriting newer truth with an older job's outcome.
//
// Table and column names come from the agent's code, never from a row or a
// job; they are checked to be plain identifiers all the same.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/param.h"

namespace db {
class Pool;
class Tx;
}  // namespace db

namespace agent {

class GuardedUpdate {
 public:
  // `hasDeletedAt`: the table soft-deletes (live rows only then).
  GuardedUpdate(std::string table, std::string id, bool hasDeletedAt = true,
                std::string statusColumn = "status");

  // The statuses the row must have now (at least one).
  GuardedUpdate& From(std::vector<std::string> expected);
  // The status to write.
  GuardedUpdate& To(std::string status);
  // column = $n (with "::cast" when given: "timestamptz", "jsonb", ...).
  GuardedUpdate& Set(std::string column, db::Param value, std::string cast = {});
  // column = now().
  GuardedUpdate& SetNow(std::string column);
  // No updated_at column on this table.
  GuardedUpdate& WithoutUpdatedAt();

  std::string Sql() const;
  std::vector<db::Param> Params() const;

  // Rows moved: 1, or 0 when the guard refused (deleted, or another status).
  boost::asio::awaitable<core::Result<int64_t>> Run(db::Pool& pool) const;
  boost::asio::awaitable<core::Result<int64_t>> Run(db::Tx& tx) const;

 private:
  struct Assignment {
    std::string column;
    std::optional<db::Param> value;  // nullopt: now()
    std::string cast;
  };
  std::string table_, id_, statusColumn_;
  bool hasDeletedAt_;
  bool updatedAt_ = true;
  std::vector<std::string> from_;
  std::optional<std::string> to_;
  std::vector<Assignment> sets_;
};

// Text fit for a row's error column: control characters (but line feeds
// and tabs) replaced, cut at a UTF-8 boundary to maxBytes with " [...]".
std::string RowText(std::string_view text, size_t maxBytes = 4000);

}  // namespace agent
