#include "services/user_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <exception>

#include "core/blocking.h"
#include "core/json.h"
#include "core/log.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// Both role filters share the columns, the order and the paging.
constexpr std::string_view kListColumns =
    "SELECT u.id::text, u.username, u.email, u.display_name, u.avatar_url, u.phone, u.locale, "
    "u.timezone, u.country, u.role_id::text, COALESCE(r.name, 'user'), u.permissions, u.status::text, "
    "u.plan, u.email_verified, u.phone_verified, u.totp_enabled, u.login_risk_score, u.owned_nodes, "
    "u.owned_projects, u.total_sites, u.total_bandwidth_gb, u.used_bandwidth_gb, u.account_storage_gb, "
    "u.used_storage_gb, u.metadata, u.preferences, u.created_at, u.updated_at, u.last_login_at "
    "FROM user_account u LEFT JOIN role r ON r.id = u.role_id ";

core::Result<models::User> scanPublicUser(const db::Row& r) {
  models::User u;
  u.ID = r.String(0);
  u.Username = r.String(1);
  u.Email = r.OptString(2);
  u.DisplayName = r.OptString(3);
  u.AvatarURL = r.OptString(4);
  u.Phone = r.OptString(5);
  u.Locale = r.String(6);
  u.Timezone = r.String(7);
  u.Country = r.OptString(8);
  u.RoleID = r.OptString(9);
  u.Role = r.String(10);
  auto permissions = models::StringArrayColumn(r, 11);
  if (!permissions) return core::FailWrap("read permissions: ", permissions.error());
  u.Permissions = std::move(*permissions);
  u.Status = r.String(12);
  u.Plan = r.String(13);
  u.EmailVerified = r.Bool(14);
  u.PhoneVerified = r.Bool(15);
  u.TOTPEnabled = r.Bool(16);
  u.LoginRiskScore = r.Int(17);
  auto owned = models::StringArrayColumn(r, 18);
  if (!owned) return core::FailWrap("read owned_nodes: ", owned.error());
  u.OwnedNodes = std::move(*owned);
  u.OwnedProjects = r.Int(19);
  u.TotalSites = r.Int(20);
  u.TotalBandwidthGB = r.Double(21);
  u.UsedBandwidthGB = r.Double(22);
  u.AccountStorageGB = r.Double(23);
  u.UsedStorageGB = r.Double(24);
  auto metadata = models::JSONMapColumn(r, 25);
  if (!metadata) return core::FailWrap("read metadata: ", metadata.error());
  u.Metadata = std::move(*metadata);
  auto prefs = models::JSONMapColumn(r, 26);
  if (!prefs) return core::FailWrap("read preferences: ", prefs.error());
  u.Preferences = std::move(*prefs);
  u.CreatedAt = r.Time(27);
  u.UpdatedAt = r.Time(28);
  u.LastLoginAt = r.OptTime(29);
  return u;
}

// Allocated space of one entry: its 512-byte blocks, or for a file system
// that reports none, the size of anything but a directory.
uint64_t entryBytes(const struct stat& st) {
  if (st.st_blocks > 0) return static_cast<uint64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode) && st.st_size > 0) return static_cast<uint64_t>(st.st_size);
  return 0;
}

// Total size of the file system holding path; 0 when it cannot be read.
uint64_t fileSystemBytes(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_blocks) * static_cast<uint64_t>(fs.f_frsize);
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Length in bytes of the UTF-8 sequence that starts with b; a byte that
// cannot start one counts as a character of its own.
size_t utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

core::Status ValidateUsername(std::string_view username) {
  auto bad = [&] {
    return core::Fail(std::string(kErrInvalidUsername) +
                          ": use 1 to 32 letters, digits, '.', '_' or '-', not starting with '-' or '.'",
                      kErrInvalidUsername);
  };
  if (username.empty() || username.size() > 32) return bad();
  if (username.front() == '-' || username.front() == '.') return bad();
  for (char c : username)
    if (!isNameChar(c)) return bad();
  return {};
}

boost::json::object ProvisioningPayload(std::string_view userID, std::string_view username,
                                        const std::optional<std::string>& email, std::string_view password) {
  std::string home = "/home/" + std::string(username);
  boost::json::object p;
  p["user_id"] = userID;
  p["username"] = username;
  if (email) {
    p["email"] = *email;
  } else {
    p["email"] = nullptr;
  }
  p["password"] = password;
  p["home_directory"] = home;
  p["public_html"] = home + "/public_html";
  p["logs_directory"] = home + "/logs";
  p["ssh_directory"] = home + "/.ssh";
  return p;
}

std::string TombstoneUsername(std::string_view username, std::string_view id) {
  size_t end = 0;
  for (int chars = 0; chars < 5 && end < username.size(); ++chars) {
    size_t n = utf8Len(static_cast<unsigned char>(username[end]));
    // A sequence cut short by the end of the text, or with a byte that does
    // not continue it, ends after its first byte.
    bool whole = end + n <= username.size();
    for (size_t i = 1; whole && i < n; ++i)
      whole = (static_cast<unsigned char>(username[end + i]) & 0xC0) == 0x80;
    end += whole ? n : 1;
  }
  return std::string(username.substr(0, end)) + ".deleted." + std::string(id);
}

std::string TombstoneEmail(std::string_view id) { return "deleted+" + std::string(id) + "@deleted.invalid"; }

core::Result<uint64_t> directoryUsageBytes(const std::string& root) {
  try {
    struct stat st {};
    if (lstat(root.c_str(), &st) != 0) return uint64_t{0};
    uint64_t total = entryBytes(st);
    if (!S_ISDIR(st.st_mode)) return total;

    // Depth-first with an explicit stack: deep trees must not exhaust the
    // worker thread's stack. The order does not change a sum.
    std::vector<std::string> dirs{root};
    while (!dirs.empty()) {
      std::string dir = std::move(dirs.back());
      dirs.pop_back();
      int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) continue;
      DIR* d = fdopendir(fd);
      if (d == nullptr) {
        close(fd);
        continue;
      }
      while (struct dirent* ent = readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        struct stat est {};
        if (fstatat(fd, ent->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
        total += entryBytes(est);
        if (S_ISDIR(est.st_mode)) dirs.push_back(dir + "/" + std::string(name));
      }
      closedir(d);
    }
    return total;
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
}

asio::awaitable<core::Result<std::vector<models::User>>> UserService::GetUsers(int64_t limit, int64_t offset,
                                                                              std::string role) {
  core::Result<db::Rows> rows;
  if (role.empty() || role == "user") {
    std::string sql = std::string(kListColumns) +
                      "WHERE u.deleted_at IS NULL AND (r.name = 'user' OR u.role_id IS NULL) "
                      "ORDER BY u.created_at DESC LIMIT $1::bigint OFFSET $2::bigint";
    rows = co_await db_.Query(sql, limit, offset);
  } else {
    std::string sql = std::string(kListColumns) +
                      "WHERE u.deleted_at IS NULL AND r.name = $3 "
                      "ORDER BY u.created_at DESC LIMIT $1::bigint OFFSET $2::bigint";
    rows = co_await db_.Query(sql, limit, offset, role);
  }
  if (!rows) co_return std::unexpected(rows.error());

  std::vector<models::User> users;
  users.reserve(rows->size());
  for (const auto& row : *rows) {
    auto u = scanPublicUser(row);
    if (!u) co_return std::unexpected(u.error());
    users.push_back(std::move(*u));
  }
  for (auto& u : users) co_await enrichUserStorage(u);
  co_return users;
}

asio::awaitable<void> UserService::enrichUserStorage(models::User& u) {
  auto row = co_await db_.QueryRow(
      "SELECT home_dir, COALESCE(disk_quota_mb, 0) FROM account_runtime "
      "WHERE account_id = $1::uuid AND deleted_at IS NULL",
      u.ID);
  if (!row) {
    if (!core::Is(row.error(), core::kErrNoRows))
      logx::Printf("failed to load account storage runtime for user {}: {}", u.ID, row.error().text);
    co_return;
  }
  std::string home = row->String(0);
  int64_t quotaMB = row->Int(1);

  if (u.AccountStorageGB <= 0 && quotaMB > 0) u.AccountStorageGB = static_cast<double>(quotaMB) / 1024.0;
  if (home.empty()) co_return;

  // statvfs and the walk touch the disk: never on an I/O thread.
  bool needTotal = u.AccountStorageGB <= 0;
  struct Figures {
    uint64_t fsBytes = 0;
    core::Result<uint64_t> used;
  };
  // A named job: g++ 12 destroys a capturing temporary lambda inside a
  // co_await expression twice.
  auto measure = [home, needTotal] {
    Figures out;
    if (needTotal) out.fsBytes = fileSystemBytes(home);
    out.used = directoryUsageBytes(home);
    return out;
  };
  Figures f = co_await blocking::Run(measure);
  if (needTotal && f.fsBytes > 0) u.AccountStorageGB = static_cast<double>(f.fsBytes) / kGiB;
  if (!f.used) {
    logx::Printf("failed to calculate account storage for user {} ({}): {}", u.ID, home, f.used.error().text);
    co_return;
  }
  u.UsedStorageGB = static_cast<double>(*f.used) / kGiB;
}

asio::awaitable<core::Result<models::User>> UserService::CreateUser(CreateUserRequest req) {
  if (auto st = ValidateUsername(req.Username); !st) co_return std::unexpected(st.error());

  // The password is made and hashed before the transaction opens, so that
  // no connection sits idle in a transaction for the length of a hash.
  std::string password = req.Password;
  if (password.empty()) {
    auto generated = password_.GeneratePassword();
    if (!generated) co_return core::FailWrap("generate password: ", generated.error());
    password = std::move(*generated);
  }
  auto hash = co_await password_.HashPasswordAsync(password);
  if (!hash) co_return core::FailWrap("hash password: ", hash.error());

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  std::string roleName = req.Role.empty() ? "user" : req.Role;
  auto roleRow = co_await tx->QueryRow("SELECT id::text FROM role WHERE name = $1 LIMIT 1", roleName);
  if (!roleRow) co_return core::FailWrap(fmt::format("resolve role {}: ", roleName), roleRow.error());
  std::string roleID = roleRow->String(0);

  auto userRow = co_await tx->QueryRow(
      "INSERT INTO user_account (username, email, password_hash, display_name, phone, locale, timezone, "
      "country, status, plan, role_id, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'active', 'free', $9::uuid, NOW(), NOW()) "
      "RETURNING id::text, username, email, display_name, phone, locale, timezone, country, status::text, "
      "plan, role_id::text, created_at, updated_at",
      req.Username, req.Email, *hash, req.DisplayName, req.Phone, req.Locale, req.Timezone, req.Country,
      roleID);
  if (!userRow) co_return core::FailWrap("create user: ", userRow.error());
  models::User user;
  user.ID = userRow->String(0);
  user.Username = userRow->String(1);
  user.Email = userRow->OptString(2);
  user.DisplayName = userRow->OptString(3);
  user.Phone = userRow->OptString(4);
  user.Locale = userRow->String(5);
  user.Timezone = userRow->String(6);
  user.Country = userRow->OptString(7);
  user.Status = userRow->String(8);
  user.Plan = userRow->String(9);
  user.RoleID = userRow->OptString(10);
  user.CreatedAt = userRow->Time(11);
  user.UpdatedAt = userRow->Time(12);
  user.Role = roleName;

  auto taskRow = co_await tx->QueryRow(
      "INSERT INTO user_provisioning_task (user_id, status, progress, created_at, updated_at) "
      "VALUES ($1::uuid, 'pending', 0, NOW(), NOW()) RETURNING id::text",
      user.ID);
  if (!taskRow) co_return core::FailWrap("create provisioning task: ", taskRow.error());
  std::string taskID = taskRow->String(0);

  // Our writer cannot fail on an object, so there is no marshal error.
  std::string payload = json::Serialize(ProvisioningPayload(user.ID, user.Username, user.Email, password));
  for (const auto& step : kUserProvisioningSteps) {
    auto ins = co_await tx->Exec(
        "INSERT INTO user_provisioning_step (task_id, step_key, step_name, step_order, status, progress, "
        "payload, created_at, updated_at) "
        "VALUES ($1::uuid, $2, $3, $4, 'pending', 0, $5::jsonb, NOW(), NOW())",
        taskID, step.key, step.name, step.order, payload);
    if (!ins) co_return core::FailWrap(fmt::format("create provisioning step {}: ", step.key), ins.error());
  }

  std::string home = "/home/" + user.Username;
  std::string sites = home + "/public_html", logs = home + "/logs", backup = home + "/backup";
  auto runtime = co_await tx->Exec(
      "INSERT INTO account_runtime (account_id, system_username, home_dir, sites_dir, logs_dir, backup_dir) "
      "VALUES ($1::uuid, $2, $3, $4, $5, $6)",
      user.ID, user.Username, home, sites, logs, backup);
  if (!runtime) co_return core::FailWrap("create account runtime: ", runtime.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());

  events::Event job = events::NewAgentJob("user.provisioning.requested", "api-server", events::PriorityNormal);
  job.UserID = user.ID;
  job.Payload = boost::json::object{{"task_id", taskID}, {"user_id", user.ID}};
  job.Metadata = boost::json::object{{"service", "user-service"}, {"action", "create_user_provisioning"}};
  co_await events::QueueAgentJob(events_, std::move(job), "failed to publish provisioning event",
                                 "failed to queue provisioning event");
  co_return user;
}

asio::awaitable<core::Result<std::vector<models::UserProvisioningTask>>> UserService::GetUserProvisioningTasks(
    std::string userID) {
  auto rows = co_await db_.Query(
      "SELECT id::text, user_id::text, node_id::text, status, progress, error_message, started_at, "
      "completed_at, created_at, updated_at FROM user_provisioning_task WHERE user_id = $1::uuid "
      "ORDER BY created_at DESC",
      userID);
  if (!rows) co_return std::unexpected(rows.error());

  std::vector<models::UserProvisioningTask> tasks;
  tasks.reserve(rows->size());
  for (const auto& r : *rows) {
    models::UserProvisioningTask t;
    t.ID = r.String(0);
    t.UserID = r.String(1);
    t.NodeID = r.OptString(2);
    t.Status = r.String(3);
    t.Progress = r.Int(4);
    t.ErrorMessage = r.OptString(5);
    t.StartedAt = r.OptTime(6);
    t.CompletedAt = r.OptTime(7);
    t.CreatedAt = r.Time(8);
    t.UpdatedAt = r.Time(9);
    tasks.push_back(std::move(t));
  }

  for (auto& t : tasks) {
    auto steps = co_await db_.Query(
        "SELECT id::text, task_id::text, step_key, step_name, status, step_order, progress, payload, "
        "output_log, error_message, started_at, completed_at, created_at, updated_at "
        "FROM user_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order ASC",
        t.ID);
    if (!steps) co_return std::unexpected(steps.error());
    t.Steps.reserve(steps->size());
    for (const auto& r : *steps) {
      models::UserProvisioningStep s;
      s.ID = r.String(0);
      s.TaskID = r.String(1);
      s.StepKey = r.String(2);
      s.StepName = r.String(3);
      s.Status = r.String(4);
      s.StepOrder = r.Int(5);
      s.Progress = r.Int(6);
      auto payload = models::JSONMapColumn(r, 7);
      if (!payload) co_return core::FailWrap("read payload: ", payload.error());
      if (*payload) s.Payload = std::move(**payload);
      s.OutputLog = r.OptString(8);
      s.ErrorMessage = r.OptString(9);
      s.StartedAt = r.OptTime(10);
      s.CompletedAt = r.OptTime(11);
      s.CreatedAt = r.Time(12);
      s.UpdatedAt = r.Time(13);
      t.Steps.push_back(std::move(s));
    }
  }
  co_return tasks;
}

asio::awaitable<core::Status> UserService::DeleteUser(std::string userID) {
  // Deleted or not: a second deletion renames the tombstone again.
  auto found = co_await db_.QueryRow("SELECT id::text, username FROM user_account WHERE id = $1::uuid", userID);
  if (!found) co_return core::FailWrap("find user: ", found.error());
  std::string id = found->String(0);
  std::string username = found->String(1);

  auto tx = co_await db_.Begin();
  if (!tx) co_return core::FailWrap("begin tx: ", tx.error());

  std::string tombEmail = TombstoneEmail(id), tombName = TombstoneUsername(username, id);
  auto marked = co_await tx->Exec(
      "UPDATE user_account SET status = 'deleted', deleted_at = NOW(), updated_at = NOW(), "
      "email = CASE WHEN email IS NULL OR email = '' THEN NULL ELSE $2 END, username = $3 "
      "WHERE id = $1::uuid",
      id, tombEmail, tombName);
  if (!marked) co_return core::FailWrap("mark deleted: ", marked.error());

  auto runtime = co_await tx->Exec(
      "UPDATE account_runtime SET deleted_at = NOW(), updated_at = NOW() WHERE account_id = $1::uuid", id);
  if (!runtime) co_return core::FailWrap("soft delete account runtime: ", runtime.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());

  events::Event job = events::NewAgentJob("user.deprovisioning.requested", "api-server", events::PriorityNormal);
  job.UserID = id;
  job.Payload = boost::json::object{{"user_id", id}, {"username", username}};
  job.Metadata = boost::json::object{{"service", "user-service"}, {"action", "delete_user_deprovisioning"}};
  co_await events::QueueAgentJob(events_, std::move(job), "failed to publish deprovisioning event",
                                 "failed to queue deprovisioning event");
  co_return core::Status{};
}

}  // namespace services
