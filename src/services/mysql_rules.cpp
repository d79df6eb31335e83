#include "services/mysql_rules.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"

namespace services {

namespace {

// Names that belong to the MySQL server itself: a job that created or,
// worse, dropped one of them would act on the server's own data.
constexpr std::array<std::string_view, 5> kReservedNames = {"mysql", "information_schema",
                                                            "performance_schema", "sys", "root"};

// The privileges that apply to one database ("GRANT ... ON db.*"): what a
// site's own account may hold.
constexpr std::array<std::string_view, 20> kDatabasePrivileges = {
    "ALL", "ALL PRIVILEGES", "ALTER", "ALTER ROUTINE", "CREATE", "CREATE ROUTINE", "CREATE TEMPORARY TABLES",
    "CREATE VIEW", "DELETE", "DROP", "EVENT", "EXECUTE", "INDEX", "INSERT", "LOCK TABLES", "REFERENCES",
    "SELECT", "SHOW VIEW", "TRIGGER", "UPDATE"};

// MySQL's other static privileges: they apply to the whole server (FILE
// reads the node's files, SHUTDOWN stops the server, GRANT OPTION passes
// privileges on), so a site's account never gets one.
constexpr std::array<std::string_view, 15> kGlobalPrivileges = {
    "CREATE ROLE", "CREATE TABLESPACE", "CREATE USER", "DROP ROLE", "FILE", "GRANT OPTION", "PROCESS",
    "PROXY", "RELOAD", "REPLICATION CLIENT", "REPLICATION SLAVE", "SHOW DATABASES", "SHUTDOWN", "SUPER",
    "USAGE"};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

bool IsMySQLName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return isAlnum(c) || c == '_'; });
}

bool IsReservedMySQLName(std::string_view s) {
  return std::any_of(kReservedNames.begin(), kReservedNames.end(),
                     [&](std::string_view r) { return core::EqualFoldASCII(s, r); });
}

bool IsMySQLHost(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || c == '.' || c == '-' || c == '%' || c == '_' || c == ':';
  });
}

bool IsDatabasePrivilege(std::string_view s) {
  return std::any_of(kDatabasePrivileges.begin(), kDatabasePrivileges.end(),
                     [&](std::string_view p) { return core::EqualFoldASCII(s, p); });
}

core::Status ValidateGrantPrivileges(const std::vector<std::string>& privileges) {
  for (const auto& p : privileges) {
    if (IsDatabasePrivilege(p)) continue;
    bool global = std::any_of(kGlobalPrivileges.begin(), kGlobalPrivileges.end(),
                              [&](std::string_view g) { return core::EqualFoldASCII(p, g); });
    if (global)
      return core::Fail(fmt::format("privilege {} applies to the whole MySQL server and cannot be granted on a "
                                    "site database",
                                    logx::Escaped(p)));
    return core::Fail(fmt::format("unknown privilege: {}", logx::Escaped(p)));
  }
  return {};
}

}  // namespace services
