#pragma once
// The text of a site's virtual host and of its PHP-FPM pool. Pure rendering
// from a VettedSite: every value placed in the text has passed
// CheckSiteRow, so none can end a directive or open a block.

#include <string>
#include <string_view>

#include "agent/jobs/vetted_site.h"

namespace agent::jobs {

struct VhostOptions {
  bool TLS = false;              // the certificate files exist and match (checked by the caller)
  std::string PHPSocket;         // the pool's socket, for the php stack
  std::string AcmeRoot;          // root-owned folder served at /.well-known/acme-challenge/
  std::string TrafficLogPath;    // the agent's traffic log; empty: none
  std::string TrafficLogFormat;  // its log_format name, declared by the agent's conf.d file
};

// The vhost: one server block for the domain and its aliases on port 80 (and
// 443 with TLS); access and error logs in the site's log_dir; the ACME
// challenge path; then by stack a static root, PHP through the site's pool,
// or proxy_pass to 127.0.0.1:node_port. A suspended site answers 503 to
// everything but the challenge.
std::string RenderVhost(const VettedSite& vetted, const VhostOptions& opts);

// The pool name of a site ("qm-" + the site id): one pool per site, running
// as the owner, so that one site's PHP cannot be reached through another's.
std::string PoolName(const VettedSite& vetted);

// The PHP-FPM pool running as the owner, listening on `socket` that only
// nginx's user may connect to, confined by open_basedir to the site.
std::string RenderPhpPool(const VettedSite& vetted, std::string_view socket, std::string_view nginxUser);

// The value written to config_hash: SHA-256 in lower-case hex of every file
// the site's configuration consists of, in order.
std::string ConfigHash(std::string_view vhost, std::string_view pool);

}  // namespace agent::jobs
