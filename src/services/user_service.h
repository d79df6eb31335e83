#pragma once
// Administration of hosting users: the list with storage figures, creation
// (account, provisioning task and steps, runtime record in one transaction,
// then the agent job) and soft deletion (tombstones, then the agent job).

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "core/error.h"
#include "db/pool.h"
#include "events/job_outbox.h"
#include "models/provisioning.h"
#include "models/user.h"
#include "services/password_service.h"
#include "services/system_accounts.h"

namespace services {

// Identity of a user name that cannot become a system account name.
inline constexpr std::string_view kErrInvalidUsername = "invalid username";
// Identity of a user name still held by a deleted account that owns live
// sites (answered 409).
inline constexpr std::string_view kErrUsernameHeld = "username held by a deleted account";

struct CreateUserRequest {
  std::string Username;
  std::optional<std::string> Email;
  std::string Password;  // empty: a password is generated
  std::optional<std::string> DisplayName;
  std::optional<std::string> Phone;
  std::string Role;  // empty: "user"
  std::optional<std::string> Country;
  std::string Locale;
  std::string Timezone;
};

struct ProvisioningStepDef {
  std::string_view key;
  std::string_view name;
  int64_t order;
};

// The seven steps every new account goes through, in order.
inline constexpr std::array<ProvisioningStepDef, 7> kUserProvisioningSteps{{
    {"create_linux_user", "Create Linux User", 1},
    {"set_linux_password", "Set Linux Password", 2},
    {"create_home_directory", "Create Home Directory", 3},
    {"create_public_html_directory", "Create Public HTML Directory", 4},
    {"create_logs_directory", "Create Logs Directory", 5},
    {"create_ssh_directory", "Create SSH Directory", 6},
    {"setup_permissions", "Setup Permissions", 7},
}};

class UserService {
 public:
  // passwdPath: the node's account list, read on every creation.
  UserService(db::Pool& db, events::JobOutbox& events, const PasswordService& password,
              std::string passwdPath = std::string(kSystemPasswdPath))
      : db_(db), events_(events), password_(password), passwdPath_(std::move(passwdPath)) {}

  // Live accounts of the role (empty or "user": role 'user' or none), newest
  // first, with their storage figures.
  boost::asio::awaitable<core::Result<std::vector<models::User>>> GetUsers(int64_t limit, int64_t offset,
                                                                          std::string role);
  // The new account as written (role name set, everything else zero). The
  // initial password goes to the step payloads only. Refused before any
  // write: a name ValidateUsername rejects or that a system account of the
  // node holds (kErrInvalidUsername), and the name of a deleted account that
  // still owns live sites (kErrUsernameHeld: the new account would get its
  // home and sites).
  boost::asio::awaitable<core::Result<models::User>> CreateUser(CreateUserRequest req);
  // Every provisioning task of the user, newest first, with its steps.
  boost::asio::awaitable<core::Result<std::vector<models::UserProvisioningTask>>> GetUserProvisioningTasks(
      std::string userID);
  boost::asio::awaitable<core::Status> DeleteUser(std::string userID);

 private:
  boost::asio::awaitable<void> enrichUserStorage(models::User& u,
                                                std::chrono::steady_clock::time_point deadline);

  db::Pool& db_;
  events::JobOutbox& events_;
  const PasswordService& password_;
  std::string passwdPath_;
};

// A user name becomes the system account name and the home directory
// "/home/<name>" that the agent creates as root, so it must be a plain
// account name: 1 to 32 of A-Z a-z 0-9 . _ -, not starting with '-' or '.'.
core::Status ValidateUsername(std::string_view username);
// ValidateUsername, and for a name the agent makes an account of (every
// account created through the API): not all digits (tools read those as a
// uid) and none of the names the system keeps (IsReservedAccountName). An
// administrator made on the command line gets no system account and may be
// called "root".
core::Status ValidateNewAccountName(std::string_view username);

// The payload shared by the seven steps; it carries the initial password
// for the agent and must never be logged.
boost::json::object ProvisioningPayload(std::string_view userID, std::string_view username,
                                        const std::optional<std::string>& email, std::string_view password);

// The name a deleted account keeps: its first five characters (not bytes)
// followed by ".deleted." and the id, so a second deletion starts from the
// first tombstone.
std::string TombstoneUsername(std::string_view username, std::string_view id);
// "deleted+<id>@deleted.invalid"; the domain can never receive mail.
std::string TombstoneEmail(std::string_view id);

// Space taken by the tree below root (root included), symbolic links not
// followed: allocated blocks where the file system reports them, else the
// size of non-directories. Unreadable entries and subtrees are skipped.
// A stop request ends the walk with an error. Blocking: run it on the file
// pool.
core::Result<uint64_t> directoryUsageBytes(const std::string& root, std::stop_token stop = {});

}  // namespace services
