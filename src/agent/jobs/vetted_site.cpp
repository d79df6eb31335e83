/*
 * Turns an unchecked site row into a VettedSite, or into a refusal at the first value that fails.
 * CheckSiteRow goes from names to owner, folders, stack and certificates, and that order matters:
 * the home folder is built from the checked owner and the certificate paths from the checked,
 * lower-cased domain. Refusals made here share one error identity and differ only in text.
 * CheckNameClashes works on the result and compares its names with those of other sites.
 */
#include "agent/jobs/vetted_site.h"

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

// Keeps the text of a service's error but gives it the identity of a refused row value.
std::unexpected<core::Error> refused(const core::Error& e) { return refused(e.text); }

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

bool isPHPVersion(std::string_view v) {
  // "8.2": what names a PHP-FPM installation (/etc/php/8.2/fpm). The server
  // allows any run of digits and dots; "..", "" or "8" name no installation
  // and "." parts would move the pool's path.
  size_t dot = v.find('.');
  // find gives the first dot, so a second one fails the digit loop below. "8.2" has its dot at 1
  // and passes, while ".2" and "8." fail here; five characters, as in "12.34", are the most
  // allowed.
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

std::string HomeOf(std::string_view username) { return "/home/" + std::string(username); }

std::string CertDirOf(std::string_view domain) { return "/etc/quelmarin/ssl/" + lower(domain); }

core::Status CheckAccountName(std::string_view username) {
  if (auto st = services::ValidateNewAccountName(username); !st) return refused(st.error());
  return {};
}

core::Result<VettedSite> CheckSiteRow(const SiteRow& row) {
  VettedSite vetted;
  vetted.ID = row.ID;
  if (!services::IsHostName(row.Domain, false))
    return refused(fmt::format("domain \"{}\" is not a valid host name", logx::Escaped(row.Domain)));
  vetted.Domain = lower(row.Domain);
  for (const auto& a : row.Aliases.value_or(std::vector<std::string>{})) {
    if (!services::IsHostName(a, true))
      return refused(fmt::format("alias \"{}\" is not a valid host name", logx::Escaped(a)));
    std::string name = lower(a);
    if (name == vetted.Domain || std::find(vetted.Aliases.begin(), vetted.Aliases.end(), name) != vetted.Aliases.end())
      continue;
    vetted.Aliases.push_back(std::move(name));
  }

  if (row.OwnerSystemUsername.empty()) return refused("the site's owner has no system account");
  if (auto st = CheckAccountName(row.OwnerSystemUsername); !st)
    return refused("owner: " + st.error().text);
  vetted.Owner = row.OwnerSystemUsername;
  // HomeOf joins the name to "/home/" unchanged, so this must stay after CheckAccountName: both
  // folder checks below measure against this path.
  std::string home = HomeOf(vetted.Owner);

  // Both folders take the same two checks, and each output is written only once its value has
  // passed them. The field name goes into the error text.
  for (auto [field, value, out] : {std::tuple{"docroot", &row.Docroot, &vetted.Docroot},
                                   std::tuple{"log_dir", &row.LogDir, &vetted.LogDir}}) {
    if (auto st = services::ValidateSitePath(field, *value); !st) return refused(st.error());
    // belowHome has already given its error the refused identity, so it is passed on as it is.
    if (auto st = belowHome(field, *value, home); !st) return std::unexpected(st.error());
    *out = *value;
  }
  // The docroot is handed to the owner; a log folder inside it would let the
  // owner swap it for a link that nginx, as root, then writes through.
  if (vetted.LogDir == vetted.Docroot || services::IsBelow(vetted.Docroot, vetted.LogDir) ||
      services::IsBelow(vetted.LogDir, vetted.Docroot))
    return refused("log_dir and docroot must not contain one another");

  vetted.Stack = row.Stack;
  if (vetted.Stack == "php") {
    if (!isPHPVersion(row.PHPVersion))
      return refused(fmt::format("php_version \"{}\" is not of the form N.N", logx::Escaped(row.PHPVersion)));
    // Copied only for php; for the other stacks the row's version is neither checked nor kept.
    vetted.PHPVersion = row.PHPVersion;
  } else if (vetted.Stack == "node" || vetted.Stack == "python" || vetted.Stack == "proxy") {
    if (!row.NodePort || *row.NodePort < 1 || *row.NodePort > 65535)
      return refused(fmt::format("node_port must be between 1 and 65535 for the {} stack", vetted.Stack));
    // The range check comes before the cast, so narrowing to int can't change the value.
    vetted.NodePort = int(*row.NodePort);
  } else if (vetted.Stack != "static") {
    return refused(fmt::format("stack \"{}\" is not one of \"php\", \"node\", \"static\", \"proxy\", \"python\"",
                               logx::Escaped(row.Stack)));
  }
  vetted.Active = row.IsActive;

  // With TLS off, the row's certificate paths are ignored and the vetted ones stay empty.
  if (row.SSLEnabled) {
    std::string dir = CertDirOf(vetted.Domain);
    std::string cert = dir + "/fullchain.pem", key = dir + "/privkey.pem";
    // A missing path counts as "" and is refused. The comparison is exact: for the domain
    // "Example.COM" the row must hold "/etc/quelmarin/ssl/example.com/fullchain.pem".
    if (row.SSLCertPath.value_or("") != cert)
      return refused(fmt::format("ssl_cert_path must be {}", cert));
    if (row.SSLKeyPath.value_or("") != key) return refused(fmt::format("ssl_key_path must be {}", key));
    vetted.WantsTLS = true;
    vetted.CertPath = std::move(cert);
    vetted.KeyPath = std::move(key);
  }
  return vetted;
}

std::vector<std::string> ServerNames(const VettedSite& vetted) {
  std::vector<std::string> names{vetted.Domain};
  names.insert(names.end(), vetted.Aliases.begin(), vetted.Aliases.end());
  return names;
}

core::Status CheckNameClashes(const VettedSite& vetted, const std::vector<std::string>& taken) {
  for (const auto& name : ServerNames(vetted)) {
    for (const auto& t : taken) {
      // Only the taken name needs lowering, as vetted names already are. The caller must leave
      // this site's own names out of the list, or the site would clash with itself.
      if (lower(t) == name)
        return refused(fmt::format("server name {} is already a domain or alias of another site", name));
    }
  }
  return {};
}

}  // namespace agent::jobs
