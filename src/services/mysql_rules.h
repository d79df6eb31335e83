#pragma once
// The rules for MySQL names, hosts and privileges: the server checks them
// when a request comes in, and the node agent checks them again before a
// value reaches a statement (it links this file, not the service).

#include <string_view>
#include <vector>

#include "core/error.h"

namespace services {

// 1 to 64 ASCII letters, digits or underscores: database, user, charset and
// collation names.
bool IsMySQLName(std::string_view s);
// The names the MySQL server keeps for itself (compared without case).
bool IsReservedMySQLName(std::string_view s);
// An account host: 1 to 255 of letters, digits and . - % _ :
bool IsMySQLHost(std::string_view s);
// A privilege that applies to one database (SELECT ... TRIGGER, ALL, ALL
// PRIVILEGES), compared without case.
bool IsDatabasePrivilege(std::string_view s);
// Every name a database privilege; a server-wide one (FILE, SUPER, SHUTDOWN,
// GRANT OPTION, ...) and an unknown one are refused with a text naming it
// (answered like a name-rule failure).
core::Status ValidateGrantPrivileges(const std::vector<std::string>& privileges);

}  // namespace services
