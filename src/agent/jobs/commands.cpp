/*
 * Builds the argument lists for account, nginx and systemctl commands, reads the output of "nginx
 * -V" and renders a command as text. Nothing is started here: each builder returns a Command for
 * the caller to run.
 */
#include "agent/jobs/commands.h"

#include <fmt/format.h>

namespace agent::jobs {

namespace {

Command make(std::string program, std::vector<std::string> options, std::vector<std::string> operands = {}) {
  Command c;
  c.Program = std::move(program);
  c.Options = std::move(options);
  c.Operands = std::move(operands);
  return c;
}

}  // namespace

Command UserAdd(const Tools& t, std::string_view username, std::string_view home) {
  // Each --key overrides one login.defs setting for this run only; the bounds are inclusive,
  // leaving 10,000 ids.
  return make(t.Useradd,
              {"--user-group", "--no-create-home", "--home-dir", std::string(home), "--shell",
               std::string(kNoLoginShell), "--comment", std::string(kPanelAccountComment), "--key",
               fmt::format("UID_MIN={}", kPanelIdMin), "--key", fmt::format("UID_MAX={}", kPanelIdMax), "--key",
               fmt::format("GID_MIN={}", kPanelIdMin), "--key", fmt::format("GID_MAX={}", kPanelIdMax)},
              {std::string(username)});
}

Command ChpasswdEncrypted(const Tools& t, std::string_view username, std::string_view cryptHash) {
  Command c = make(t.Chpasswd, {"--encrypted"});
  // --encrypted stores the text after the colon as it is; without it the hash itself would be
  // hashed as a password.
  c.Stdin = fmt::format("{}:{}\n", username, cryptHash);
  c.Secrets.emplace_back(cryptHash);
  return c;
}

Command UserLock(const Tools& t, std::string_view username) {
  // The lock only disables the password, and a login by SSH key could still work; expiry on day 1
  // after 1 January 1970 shuts that out too.
  return make(t.Usermod, {"--lock", "--expiredate", "1"}, {std::string(username)});
}

Command UserDel(const Tools& t, std::string_view username) { return make(t.Userdel, {}, {std::string(username)}); }

Command NginxTest(const Tools& t) { return make(t.Nginx, {"-t"}); }
Command NginxReload(const Tools& t) { return make(t.Nginx, {"-s", "reload"}); }
Command NginxStop(const Tools& t) { return make(t.Nginx, {"-s", "stop"}); }
Command NginxStart(const Tools& t) { return make(t.Nginx, {}); }
Command NginxVersion(const Tools& t) { return make(t.Nginx, {"-V"}); }

Command Systemctl(const Tools& t, std::string_view verb, std::string_view unit) {
  return make(t.Systemctl, {std::string(verb)}, {std::string(unit)});
}

NginxVersionInfo ParseNginxVersion(std::string_view out) {
  NginxVersionInfo v;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    constexpr std::string_view kVer = "nginx version: nginx/", kArgs = "configure arguments: ";
    if (line.starts_with(kVer)) {
      line.remove_prefix(kVer.size());
      // "nginx/1.22.1 (Debian)" gives "1.22.1": the cut is at the first blank, or at the line's
      // end when there is none.
      v.Version = std::string(line.substr(0, line.find(' ')));
    } else if (line.starts_with(kArgs)) {
      v.ConfigureArguments = std::string(line.substr(kArgs.size()));
    }
  }
  return v;
}

std::string DescribeCommand(const Command& c) {
  std::string out;
  for (const auto& a : ArgvOf(c)) {
    if (!out.empty()) out += ' ';
    // Words are not quoted, so an argument containing blanks cannot be told from several; the line
    // is for reading, not for running.
    out += a;
  }
  return out;
}

}  // namespace agent::jobs
