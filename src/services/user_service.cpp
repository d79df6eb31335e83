#include "services/user_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <exception>

#include "core/blocking.h"
#include "core/json.h"
#include "core/log.h"
#include "services/provisioning_steps.h"

namespace services {

namespace asio = boost::asio;

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// How long the user listing waits for one home directory's walk, and for
// all of a page's walks together; a walk cut short counts as 0.
constexpr core::Duration kWalkLimit = std::chrono::seconds(2);
constexpr core::Duration kListingStorageLimit = std::chrono::seconds(10);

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

// Length in bytes of the UTF-8 sequence that starts with b; a byte that
// cannot start one counts as a character of its own.
size_t utf8Len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

core::Status systemAccountName(std::string_view username) {
  return core::Fail(fmt::format("{}: {} is the name of a system account", kErrInvalidUsername, username),
                    kErrInvalidUsername);
}

}  // namespace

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

core::Result<uint64_t> directoryUsageBytes(const std::string& root, std::stop_token stop) {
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
        if (stop.stop_requested()) {
          closedir(d);
          return core::Fail("directory walk stopped");
        }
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
  // Both role filters share the columns, the order and the paging.
  static const std::string kSelect =
      fmt::format("SELECT {} FROM user_account u LEFT JOIN role r ON r.id = u.role_id ",
                  models::UserListColumns::kList);
  core::Result<db::Rows> rows;
  if (role.empty() || role == "user") {
    std::string sql = kSelect +
                      "WHERE u.deleted_at IS NULL AND (r.name = 'user' OR u.role_id IS NULL) "
                      "ORDER BY u.created_at DESC LIMIT $1::bigint OFFSET $2::bigint";
    rows = co_await db_.Query(sql, limit, offset);
  } else {
    std::string sql = kSelect +
                      "WHERE u.deleted_at IS NULL AND r.name = $3 "
                      "ORDER BY u.created_at DESC LIMIT $1::bigint OFFSET $2::bigint";
    rows = co_await db_.Query(sql, limit, offset, role);
  }
  if (!rows) co_return std::unexpected(rows.error());

  auto listed = db::ReadAll(*rows, models::ReadListedUser);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<models::User> users = std::move(*listed);
  // One slow or huge home directory must not hold the listing up: each walk
  // has its own limit, and all of them together the listing's.
  const auto listingDeadline = std::chrono::steady_clock::now() + kListingStorageLimit;
  for (auto& u : users) co_await enrichUserStorage(u, listingDeadline);
  co_return users;
}

asio::awaitable<void> UserService::enrichUserStorage(models::User& u,
                                                     std::chrono::steady_clock::time_point deadline) {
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

  // statvfs and the walk touch the disk: on the file pool, never on an I/O
  // thread, and waited for only up to the limit.
  bool needTotal = u.AccountStorageGB <= 0;
  struct Figures {
    uint64_t fsBytes = 0;
    core::Result<uint64_t> used;
  };
  // A named job: g++ 12 destroys a capturing temporary lambda inside a
  // co_await expression twice. It owns its copy of the path, as it may
  // outlive this call.
  auto measure = [home, needTotal](std::stop_token stop) {
    Figures out;
    if (needTotal) out.fsBytes = fileSystemBytes(home);
    out.used = directoryUsageBytes(home, stop);
    return out;
  };
  auto left = std::chrono::duration_cast<core::Duration>(deadline - std::chrono::steady_clock::now());
  core::Duration limit = std::clamp(left, core::Duration::zero(), kWalkLimit);
  auto f = co_await blocking::RunWithin(blocking::FilePool(), limit, measure);
  if (!f) {
    // Counted as an unreadable directory.
    logx::Printf("failed to calculate account storage for user {} ({}): directory walk did not finish within {}",
                 u.ID, home, core::FormatDuration(limit));
    u.UsedStorageGB = 0;
    co_return;
  }
  if (needTotal && f->fsBytes > 0) u.AccountStorageGB = static_cast<double>(f->fsBytes) / kGiB;
  if (!f->used) {
    logx::Printf("failed to calculate account storage for user {} ({}): {}", u.ID, home, f->used.error().text);
    co_return;
  }
  u.UsedStorageGB = static_cast<double>(*f->used) / kGiB;
}

asio::awaitable<core::Result<models::User>> UserService::CreateUser(CreateUserRequest req) {
  if (auto st = ValidateNewAccountName(req.Username); !st) co_return std::unexpected(st.error());
  // Read now, not at start: a package installed since may have added an
  // account. One small local file, on the short-job pool.
  auto readPasswd = [this, &req] { return FileHasSystemAccount(passwdPath_, req.Username); };
  auto isSystem = co_await blocking::Run(readPasswd);
  if (!isSystem) co_return core::FailWrap("check system accounts: ", isSystem.error());
  if (*isSystem) co_return std::unexpected(systemAccountName(req.Username).error());

  // The agent names the home after the account: a deleted account's sites
  // still live below /home/<name>, and a new account of that name would
  // take them over. (Its own row carries a tombstone name; the runtime row
  // keeps the system name.)
  auto held = co_await db_.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM account_runtime r "
      "JOIN user_account u ON u.id = r.account_id AND u.deleted_at IS NOT NULL "
      "JOIN sites s ON s.owner_id = u.id AND s.deleted_at IS NULL "
      "WHERE r.system_username = $1)",
      req.Username);
  if (!held) co_return core::FailWrap("check deleted accounts: ", held.error());
  if (held->Bool(0))
    co_return core::Fail(
        fmt::format("username {} belongs to a deleted account that still owns live sites", req.Username),
        kErrUsernameHeld);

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

  static const std::string kInsertUser = fmt::format(
      "INSERT INTO user_account (username, email, password_hash, display_name, phone, locale, timezone, "
      "country, status, plan, role_id, created_at, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, 'active', 'free', $9::uuid, NOW(), NOW()) RETURNING {}",
      models::UserCreatedColumns::kList);
  auto userRow = co_await tx->QueryRow(kInsertUser, req.Username, req.Email, *hash, req.DisplayName, req.Phone,
                                       req.Locale, req.Timezone, req.Country, roleID);
  if (!userRow) co_return core::FailWrap("create user: ", userRow.error());
  auto created = models::ReadCreatedUser(*userRow);
  if (!created) co_return core::FailWrap("create user: ", created.error());
  models::User user = std::move(*created);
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

  // The job commits with the account: an account never exists without it.
  events::Event job = events::NewAgentJob("user.provisioning.requested", "api-server", events::PriorityNormal);
  job.UserID = user.ID;
  job.Payload = boost::json::object{{"task_id", taskID}, {"user_id", user.ID}};
  job.Metadata = boost::json::object{{"service", "user-service"}, {"action", "create_user_provisioning"}};
  if (auto st = co_await events_.Add(*tx, job, events::Delivery::Announce); !st) co_return std::unexpected(st.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  events_.Wake();
  co_return user;
}

asio::awaitable<core::Result<std::vector<models::UserProvisioningTask>>> UserService::GetUserProvisioningTasks(
    std::string userID) {
  static const std::string kTasks = fmt::format(
      "SELECT {} FROM user_provisioning_task WHERE user_id = $1::uuid ORDER BY created_at DESC",
      models::UserProvisioningTaskColumns::kList);
  auto rows = co_await db_.Query(kTasks, userID);
  if (!rows) co_return std::unexpected(rows.error());

  std::vector<models::UserProvisioningTask> tasks;
  tasks.reserve(rows->size());
  std::vector<std::string> ids;
  ids.reserve(rows->size());
  for (const auto& row : *rows) {
    auto t = models::ReadUserProvisioningTask(row);
    if (!t) co_return std::unexpected(t.error());
    ids.push_back(t->ID);
    tasks.push_back(std::move(*t));
  }
  if (tasks.empty()) co_return tasks;

  // The steps of all the user's tasks in one statement, handed to their
  // tasks in step order; a step that cannot be read fails the list.
  auto steps = co_await ReadStepsOfTasks(db_, "user_provisioning_step", std::move(ids),
                                         models::ReadUserProvisioningStep);
  if (!steps) co_return std::unexpected(steps.error());
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto& entry = (*steps)[i];
    if (entry.failure) co_return std::unexpected(std::move(*entry.failure));
    tasks[i].Steps = std::move(entry.steps);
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

  events::Event job = events::NewAgentJob("user.deprovisioning.requested", "api-server", events::PriorityNormal);
  job.UserID = id;
  job.Payload = boost::json::object{{"user_id", id}, {"username", username}};
  job.Metadata = boost::json::object{{"service", "user-service"}, {"action", "delete_user_deprovisioning"}};
  if (auto st = co_await events_.Add(*tx, job, events::Delivery::Announce); !st) co_return std::unexpected(st.error());

  if (auto st = co_await tx->Commit(); !st) co_return core::FailWrap("commit tx: ", st.error());
  events_.Wake();
  co_return core::Status{};
}

}  // namespace services
