#pragma once
// The commands the job handlers start. Programs come from Tools (absolute),
// options before "--", checked values only after it as operands; secrets go
// on standard input, never into an argument. Pure, so that every list is
// tested as written.

#include <string>
#include <string_view>

#include "agent/paths.h"
#include "agent/runner.h"

namespace agent::jobs {

// The uid and gid range of the panel's accounts, above the range Debian's
// adduser hands out to people first (1000 upwards), so that an account found
// on the node is the agent's only when it lies here.
inline constexpr unsigned kPanelIdMin = 20000;
inline constexpr unsigned kPanelIdMax = 29999;
// The GECOS field the agent gives its accounts: the second mark, beside the
// range, that an account is the panel's to change and remove.
inline constexpr std::string_view kPanelAccountComment = "quelmarin hosting account";
inline constexpr std::string_view kNoLoginShell = "/usr/sbin/nologin";

// useradd of a panel account: its own group, the home named but not made
// (the agent makes it with its own owners and modes), no login shell, ids
// from the panel's range.
Command UserAdd(const Tools& t, std::string_view username, std::string_view home);
// chpasswd reading "name:hash" from standard input: the hash never appears
// in an argument list or the process table.
Command ChpasswdEncrypted(const Tools& t, std::string_view username, std::string_view cryptHash);
// Locks the password and expires the account before it is removed, so that
// nothing signs in while its files move.
Command UserLock(const Tools& t, std::string_view username);
// userdel without -r: the home is moved aside, not deleted.
Command UserDel(const Tools& t, std::string_view username);

Command NginxTest(const Tools& t);
Command NginxReload(const Tools& t);
Command NginxStop(const Tools& t);
Command NginxStart(const Tools& t);
Command NginxVersion(const Tools& t);  // "nginx -V": version and configure arguments
// systemctl for a unit name that passed services::ValidateServiceName.
Command Systemctl(const Tools& t, std::string_view verb, std::string_view unit);

// What `nginx -V` prints: "nginx version: nginx/1.22.1" and "configure
// arguments: ..." lines.
struct NginxVersionInfo {
  std::string Version;
  std::string ConfigureArguments;
};
NginxVersionInfo ParseNginxVersion(std::string_view output);

// An argument list as one line for a log or an output_log: words joined by
// blanks; standard input is never part of it.
std::string DescribeCommand(const Command& c);

}  // namespace agent::jobs
