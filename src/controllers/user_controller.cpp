/*
 * Turns the admin's user requests into calls of the user service and its results into HTTP
 * answers. Each handler checks its input first and returns early if that fails. Service errors
 * become a 500, except for the two that CreateUser recognises as the client's to correct.
 */
#include "controllers/user_controller.h"

#include <boost/json.hpp>

#include "controllers/request.h"

namespace controllers {

namespace {

void bindCreateUser(json::Binder& b, services::CreateUserRequest& r) {
  b.Str("username", r.Username)
      .OptStr("email", r.Email)
      .Str("password", r.Password)
      .OptStr("display_name", r.DisplayName)
      .OptStr("phone", r.Phone)
      .Str("role", r.Role)
      .OptStr("country", r.Country)
      .Str("locale", r.Locale)
      .Str("timezone", r.Timezone);
}

}  // namespace

boost::asio::awaitable<void> UserController::GetUsers(http::Context& c) {
  Page page = ReadPage(c, kPaging20Max100);
  std::string role = c.Query("role").value_or("");
  // "all" and a missing role both reach the service as an empty string, so ?role=all gives the
  // same list as no role at all.
  if (role == "all") role.clear();

  auto users = co_await users_.GetUsers(page.limit, page.offset, role);
  if (!users) co_return ServerError(c, 500, "failed to fetch users", users.error());
  DataList(c, *users);
}

boost::asio::awaitable<void> UserController::CreateUser(http::Context& c) {
  auto req = co_await BindBody(c, bindCreateUser, kBodyInvalid);
  if (!req) co_return;

  auto user = co_await users_.CreateUser(std::move(*req));
  if (!user) {
    // Errors are told apart by identity, not by their text: an invalid username gives 400, one
    // already held gives 409, and anything else falls through to the 500.
    if (core::Is(user.error(), services::kErrInvalidUsername)) co_return c.Error(400, user.error().text);
    if (core::Is(user.error(), services::kErrUsernameHeld)) co_return c.Error(409, user.error().text);
    co_return ServerError(c, 500, user.error().text, user.error());
  }
  DataRecord(c, 201, *user);
}

// Answers with a list, although the name speaks of one task.
boost::asio::awaitable<void> UserController::GetProvisioningTask(http::Context& c) {
  auto id = RequiredParam(c, "id", "user ID is required");
  if (!id) co_return;
  auto tasks = co_await users_.GetUserProvisioningTasks(std::move(*id));
  if (!tasks)
    co_return ServerError(c, 500, "failed to fetch provisioning task: " + tasks.error().text, tasks.error());
  DataList(c, *tasks);
}

boost::asio::awaitable<void> UserController::DeleteUser(http::Context& c) {
  auto id = RequiredParam(c, "id", "user ID is required");
  if (!id) co_return;
  auto st = co_await users_.DeleteUser(std::move(*id));
  if (!st) co_return ServerError(c, 500, "failed to delete user: " + st.error().text, st.error());
  // Sent once the service call has succeeded; the message speaks of deprovisioning as queued, so a
  // client should not read this 200 as its completion.
  c.Message(200, "user deleted and deprovisioning queued");
}

}  // namespace controllers
