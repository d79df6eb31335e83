#pragma once
// The node's own accounts, whose names a hosting user must never take: the
// agent would otherwise set a password for, and hand the home of, an
// account the system runs as.

#include <string>
#include <string_view>

#include "core/error.h"

namespace services {

// Where the node lists its accounts; the test host points elsewhere.
inline constexpr std::string_view kSystemPasswdPath = "/etc/passwd";

// Names that are the system's whatever the passwd file holds today (a
// package may add the account later): root, daemon, bin, sys, www-data,
// nobody, postgres, redis, mysql, nginx, quelmarin.
bool IsReservedAccountName(std::string_view name);

// Whether passwd text (lines "name:x:uid:gid:...") has an account of this
// name with a uid below 1000. Lines that do not parse are skipped.
bool HasSystemAccount(std::string_view passwd, std::string_view name);

// The same over the file at path, read at the time of the call (at most
// 4 MiB). Blocking: run it on the short-job pool. A file that cannot be read
// is an error: the check fails closed.
core::Result<bool> FileHasSystemAccount(const std::string& path, std::string_view name);

}  // namespace services
