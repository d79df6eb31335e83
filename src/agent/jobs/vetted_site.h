#pragma once
// A site row as the agent acts on it. Every value of the row is hostile until
// CheckSiteRow has passed it through the server's own rules and the agent's
// stricter ones (folders below the owner's home, certificates only at their
// fixed place); what comes out is the only thing rendering and the file
// system work ever see.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "models/site.h"

namespace agent::jobs {

// Identity of a row value the agent refuses; the row fails with its text and
// nothing on the machine changes.
inline constexpr std::string_view kErrRefusedRowValue = "refused row value";

// A sites row (the server's record, every column of it) and its owner's
// system name, as read, unchecked.
struct SiteRow : models::Site {
  std::string OwnerSystemUsername;  // account_runtime.system_username, "" when none
};

// The checked values. Names are lower case; aliases exclude the domain and
// repeat no name.
struct VettedSite {
  std::string ID;
  std::string Domain;
  std::vector<std::string> Aliases;
  std::string Owner;  // the system account the site's files and pool run as
  std::string Stack;
  std::string PHPVersion;  // "8.2" form; empty unless stack is "php"
  int NodePort = 0;        // set for node, python and proxy
  std::string Docroot;
  std::string LogDir;
  bool Active = true;
  bool WantsTLS = false;  // ssl_enabled, with the paths at their fixed place
  std::string CertPath;   // "/etc/quelmarin/ssl/<domain>/fullchain.pem" when WantsTLS
  std::string KeyPath;
};

// The home folder the agent gives an account ("/home/" + name).
std::string HomeOf(std::string_view username);
// The certificate folder of a domain, fixed by the server.
std::string CertDirOf(std::string_view domain);

// The account name a job or row names: the server's rule for new accounts
// (no system names, not digits only). Failures carry kErrRefusedRowValue.
core::Status CheckAccountName(std::string_view username);

// The server's site rules again, plus: docroot and log_dir strictly below
// the owner's home (the agent creates and hands out folders there as root;
// anywhere else would give the owner a folder of another account or of the
// system), an owner that passes CheckAccountName, a node_port for the
// proxied stacks, a php_version of the "N.N" form for php, and certificate
// paths, when TLS is on, exactly the fixed ones of the domain. The first
// failing value names itself in the text.
core::Result<VettedSite> CheckSiteRow(const SiteRow& row);

// Every server name of the vetted site (domain first, then aliases).
std::vector<std::string> ServerNames(const VettedSite& vetted);

// Whether a name of the vetted site is already a domain or alias of another live
// site (names in `taken`, any case): nginx would serve one of them for both.
core::Status CheckNameClashes(const VettedSite& vetted, const std::vector<std::string>& taken);

}  // namespace agent::jobs
