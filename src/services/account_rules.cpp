#include "services/user_service.h"

#include <algorithm>

#include "services/system_accounts.h"

// The account-name rules, apart from the service so that the node agent
// checks the names of jobs and rows with exactly the server's rules without
// linking the service (and Argon2 with it).

namespace services {

namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

core::Status systemAccountName(std::string_view username) {
  return core::Fail(fmt::format("{}: {} is the name of a system account", kErrInvalidUsername, username),
                    kErrInvalidUsername);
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

core::Status ValidateNewAccountName(std::string_view username) {
  if (auto st = ValidateUsername(username); !st) return st;
  if (std::all_of(username.begin(), username.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return core::Fail(std::string(kErrInvalidUsername) + ": a name of digits only would be read as a uid",
                      kErrInvalidUsername);
  if (IsReservedAccountName(username)) return systemAccountName(username);
  return {};
}

}  // namespace services
