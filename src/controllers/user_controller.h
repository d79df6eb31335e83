#pragma once
// Admin routes of hosting users: list, create, provisioning tasks, delete.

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

}  // namespace controllers
