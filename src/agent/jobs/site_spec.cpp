/*
 * Turns a site's database row into a SiteSpec whose values have passed the checks, or into a
 * refusal carrying the error code for refused row values. CheckSiteRow takes the fields in turn
 * and stops at the first bad one; the owner comes before the paths because docroot and log_dir are
 * measured against the home built from that name. Names are lowercased on the way in, and the
 * certificate folder and the clash check use the same folding, so a domain written in another case
 * still means the same site.
 */
#include "agent/jobs/site_spec.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/log.h"
#include "services/host_name.h"
#include "services/path_clean.h"
#include "services/site_service.h"
#include "services/user_service.h"

namespace agent::jobs {

namespace {

std::unexpected<core::Error> refused(std::string text) { return core::Fail(std::move(text), kErrRefusedRowValue); }

// Keeps the text but drops the error's own code, so a failure from a services check looks to the
// caller like one found here.
std::unexpected<core::Error> refused(const core::Error& e) { return refused(e.text); }

// The lambda takes unsigned char because tolower is undefined for a negative value, which a byte
// above 127 can be as a plain char.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool isPHPVersion(std::string_view v) {
  // "8.2": what names a PHP-FPM installation (/etc/php/8.2/fpm). The server
  // allows any run of digits and dots; "..", "" or "8" name no installation
  // and "." parts would move the pool's path.
  size_t dot = v.find('.');
  // "10.12" just fits the five characters. "8." and ".2" fail here; "8.2.1" gets past this line
  // and fails in the loop, as its second dot is not a digit.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == v.size() || v.size() > 5) return false;
  for (size_t i = 0; i < v.size(); ++i)
    if (i != dot && !(v[i] >= '0' && v[i] <= '9')) return false;
  return true;
}

core::Status belowHome(std::string_view field, std::string_view path, const std::string& home) {
  if (services::IsBelow(home, path)) return {};
  return refused(fmt::format("{} \"{}\" is not below the owner's home {}", field, logx::Escaped(path), home));
}

}  // namespace

// Plain joining with no check of its own: a name holding a slash would lead elsewhere, so
// CheckSiteRow runs CheckAccountName first.
std::string HomeOf(std::string_view username) { return "/home/" + std::string(username); }

std::string CertDirOf(std::string_view domain) { return "/etc/quelmarin/ssl/" + lower(domain); }

core::Status CheckAccountName(std::string_view username) {
  if (auto st = services::ValidateNewAccountName(username); !st) return refused(st.error());
  return {};
}

core::Result<SiteSpec> CheckSiteRow(const SiteRow& row) {
  SiteSpec spec;
  spec.ID = row.ID;
  if (!services::IsHostName(row.Domain, false))
    return refused(fmt::format("domain \"{}\" is not a valid host name", logx::Escaped(row.Domain)));
  spec.Domain = lower(row.Domain);
  for (const auto& a : row.Aliases.value_or(std::vector<std::string>{})) {
    if (!services::IsHostName(a, true))
      return refused(fmt::format("alias \"{}\" is not a valid host name", logx::Escaped(a)));
    std::string name = lower(a);
    if (name == spec.Domain || std::find(spec.Aliases.begin(), spec.Aliases.end(), name) != spec.Aliases.end())
      continue;
    spec.Aliases.push_back(std::move(name));
  }

  if (row.OwnerSystemUsername.empty()) return refused("the site's owner has no system account");
  if (auto st = CheckAccountName(row.OwnerSystemUsername); !st)
    return refused("owner: " + st.error().text);
  spec.Owner = row.OwnerSystemUsername;
  std::string home = HomeOf(spec.Owner);

  for (auto [field, value, out] : {std::tuple{"docroot", &row.Docroot, &spec.Docroot},
                                   std::tuple{"log_dir", &row.LogDir, &spec.LogDir}}) {
    if (auto st = services::ValidateSitePath(field, *value); !st) return refused(st.error());
    if (auto st = belowHome(field, *value, home); !st) return std::unexpected(st.error());
    *out = *value;
  }
  // The docroot is handed to the owner; a log folder inside it would let the
  // owner swap it for a link that nginx, as root, then writes through.
  if (spec.LogDir == spec.Docroot || services::IsBelow(spec.Docroot, spec.LogDir) ||
      services::IsBelow(spec.LogDir, spec.Docroot))
    return refused("log_dir and docroot must not contain one another");

  spec.Stack = row.Stack;
  if (spec.Stack == "php") {
    if (!isPHPVersion(row.PHPVersion))
      return refused(fmt::format("php_version \"{}\" is not of the form N.N", logx::Escaped(row.PHPVersion)));
    spec.PHPVersion = row.PHPVersion;
  } else if (spec.Stack == "node" || spec.Stack == "python" || spec.Stack == "proxy") {
    // The range is tested before the cast to int, so an oversized value cannot wrap into a valid
    // port: 65535 passes, 65536 and null are refused. The php and static stacks ignore the row's
    // port.
    if (!row.NodePort || *row.NodePort < 1 || *row.NodePort > 65535)
      return refused(fmt::format("node_port must be between 1 and 65535 for the {} stack", spec.Stack));
    spec.NodePort = int(*row.NodePort);
  } else if (spec.Stack != "static") {
    return refused(fmt::format("stack \"{}\" is not one of \"php\", \"node\", \"static\", \"proxy\", \"python\"",
                               logx::Escaped(row.Stack)));
  }
  spec.Active = row.IsActive;

  if (row.SSLEnabled) {
    std::string dir = CertDirOf(spec.Domain);
    std::string cert = dir + "/fullchain.pem", key = dir + "/privkey.pem";
    // The row cannot choose its own paths: they must equal the derived ones, and a null counts as
    // "" and is refused.
    if (row.SSLCertPath.value_or("") != cert)
      return refused(fmt::format("ssl_cert_path must be {}", cert));
    if (row.SSLKeyPath.value_or("") != key) return refused(fmt::format("ssl_key_path must be {}", key));
    spec.WantsTLS = true;
    spec.CertPath = std::move(cert);
    spec.KeyPath = std::move(key);
  }
  return spec;
}

std::vector<std::string> ServerNames(const SiteSpec& spec) {
  std::vector<std::string> names{spec.Domain};
  names.insert(names.end(), spec.Aliases.begin(), spec.Aliases.end());
  return names;
}

// The spec's names are lowercase already, so only the taken ones are folded here. `taken` must
// leave out this site's own names, or the site would clash with itself.
core::Status CheckNameClashes(const SiteSpec& spec, const std::vector<std::string>& taken) {
  for (const auto& name : ServerNames(spec)) {
    for (const auto& t : taken) {
      if (lower(t) == name)
        return refused(fmt::format("server name {} is already a domain or alias of another site", name));
    }
  }
  return {};
}

}  // namespace agent::jobs
