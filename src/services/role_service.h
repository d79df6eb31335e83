#pragma once
// The caller's current role, read from the database on every guarded request.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.h"
#include "db/pool.h"

namespace services {

class RoleService {
 public:
  explicit RoleService(db::Pool& pool) : pool_(pool) {}

  // The name of the role of the live account with this id. A soft-deleted
  // account, an account without role and an id that is not a UUID are all
  // errors, so a deleted administrator loses access at once.
  boost::asio::awaitable<core::Result<std::string>> GetRoleNameByUserID(std::string userID);

 private:
  db::Pool& pool_;
};

}  // namespace services
