#pragma once
// The holder of the server's PostgreSQL pool, used by the start-up wiring
// and the health check.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/pool.h"

namespace db {

class Postgres {
 public:
  // Creates the pool from the connection string; pool size, time-outs and
  // the like come from the string or the pool's defaults. No connection is
  // opened here. Failure: "create pool: <cause>".
  static core::Result<std::shared_ptr<Postgres>> NewPostgres(std::string connString);

  Pool& pool() { return *pool_; }
  const std::shared_ptr<Pool>& SharedPool() const { return pool_; }

  // The server's version text ("SELECT version()").
  boost::asio::awaitable<core::Result<std::string>> Version();

 private:
  explicit Postgres(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

}  // namespace db
