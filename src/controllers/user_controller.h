#pragma once
// Admin routes of hosting users: list, create, provisioning tasks, delete.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/context.h"
#include "services/user_service.h"

namespace controllers {

class UserController {
 public:
  explicit UserController(services::UserService& users) : users_(users) {}

  boost::asio::awaitable<void> GetUsers(http::Context& c);
  boost::asio::awaitable<void> CreateUser(http::Context& c);
  boost::asio::awaitable<void> GetProvisioningTask(http::Context& c);
  boost::asio::awaitable<void> DeleteUser(http::Context& c);

 private:
  services::UserService& users_;
};

// A paging parameter: the default when absent, 0 when it is not a decimal
// integer; values beyond 64 bits are held at the nearest end.
int64_t QueryInt(const std::optional<std::string>& value, int64_t def);

}  // namespace controllers
