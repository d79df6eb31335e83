#include "controllers/user_controller.h"

#include <charconv>
#include <limits>

#include <boost/json.hpp>

#include "http/binder.h"

namespace controllers {

namespace {

constexpr int64_t kDefaultLimit = 20;
constexpr int64_t kMaxLimit = 100;

core::Result<services::CreateUserRequest> bindCreateUser(const boost::json::object& o) {
  services::CreateUserRequest r;
  http::Binder b(o);
  b.Str("username", r.Username)
      .OptStr("email", r.Email)
      .Str("password", r.Password)
      .OptStr("display_name", r.DisplayName)
      .OptStr("phone", r.Phone)
      .Str("role", r.Role)
      .OptStr("country", r.Country)
      .Str("locale", r.Locale)
      .Str("timezone", r.Timezone);
  if (auto st = b.Result(); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace

int64_t QueryInt(const std::optional<std::string>& value, int64_t def) {
  if (!value) return def;
  std::string_view s = *value;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (end != s.data() + s.size()) return 0;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (ec == std::errc::result_out_of_range || magnitude > kMax) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  if (ec != std::errc()) return 0;
  auto v = static_cast<int64_t>(magnitude);
  return negative ? -v : v;
}

boost::asio::awaitable<void> UserController::GetUsers(http::Context& c) {
  int64_t limit = QueryInt(c.Query("limit"), kDefaultLimit);
  if (limit > kMaxLimit) limit = kMaxLimit;
  int64_t offset = QueryInt(c.Query("offset"), 0);
  std::string role = c.Query("role").value_or("");
  if (role == "all") role.clear();

  auto users = co_await users_.GetUsers(limit, offset, role);
  if (!users) co_return c.Error(500, "failed to fetch users");
  boost::json::array arr;
  arr.reserve(users->size());
  for (const auto& u : *users) arr.push_back(models::ToJson(u));
  c.Data(200, arr);
}

boost::asio::awaitable<void> UserController::CreateUser(http::Context& c) {
  auto body = co_await http::ReadJsonObject(c);
  if (!body) {
    if (!http::AnswerTooLarge(c, body.error())) c.Error(400, "invalid request body");
    co_return;
  }
  auto req = bindCreateUser(*body);
  if (!req) co_return c.Error(400, "invalid request body");

  auto user = co_await users_.CreateUser(std::move(*req));
  if (!user) {
    unsigned status = core::Is(user.error(), services::kErrInvalidUsername) ? 400 : 500;
    co_return c.Error(status, user.error().text);
  }
  c.Data(201, models::ToJson(*user));
}

boost::asio::awaitable<void> UserController::GetProvisioningTask(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) co_return c.Error(400, "user ID is required");
  auto tasks = co_await users_.GetUserProvisioningTasks(id);
  if (!tasks) co_return c.Error(500, "failed to fetch provisioning task: " + tasks.error().text);
  boost::json::array arr;
  arr.reserve(tasks->size());
  for (const auto& t : *tasks) arr.push_back(models::ToJson(t));
  c.Data(200, arr);
}

boost::asio::awaitable<void> UserController::DeleteUser(http::Context& c) {
  std::string id(c.Param("id"));
  if (id.empty()) co_return c.Error(400, "user ID is required");
  auto st = co_await users_.DeleteUser(id);
  if (!st) co_return c.Error(500, "failed to delete user: " + st.error().text);
  c.Message(200, "user deleted and deprovisioning queued");
}

}  // namespace controllers
