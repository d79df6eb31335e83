#include "db/postgres.h"

namespace db {

// Creating the pool only parses the string, so it always ends well inside
// the 5-second budget that start-up allows for it.
core::Result<std::shared_ptr<Postgres>> Postgres::NewPostgres(std::string connString) {
  auto pool = Pool::Create(std::move(connString));
  if (!pool) return core::FailWrap("create pool: ", std::move(pool.error()));
  return std::shared_ptr<Postgres>(new Postgres(std::move(*pool)));
}

boost::asio::awaitable<core::Result<std::string>> Postgres::Version() {
  auto row = co_await pool_->QueryRow("SELECT version()");
  if (!row) co_return std::unexpected(std::move(row.error()));
  co_return row->String(0);
}

}  // namespace db
