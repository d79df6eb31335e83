#pragma once
// The certificate pieces of the "ssl.install" and "ssl.issue" jobs that need
// no database: the pair checked again and re-encoded, the commands of
// certbot and of the handshake probe, and what the probe printed. Pure (no
// I/O) and never putting key material into an error text.

#include <string>
#include <string_view>
#include <vector>

#include "agent/config.h"
#include "agent/paths.h"
#include "agent/runner.h"
#include "core/error.h"
#include "core/time.h"

namespace agent::jobs {

struct CheckedPair {
  std::string FullChain;  // PEM: the certificate, then the rest of its file, then the bundle
  std::string Key;        // PEM, PKCS #8, unencrypted
  std::string LeafDER;    // the certificate itself, to compare with what nginx serves
  core::Time NotBefore;
  core::Time NotAfter;
  std::vector<std::string> Domains;  // common name and DNS names, lower case
};

// The server's checks of an upload again (first block a certificate, the key
// PKCS #8, PKCS #1 or SEC 1 and the certificate's, not expired at `now`),
// the certificate covering `domain` by the server's rule, and every further
// block of the certificate file and of the bundle a certificate too. The
// files written are re-encoded from what was parsed, so nothing but
// certificates and the one key ever reaches them.
core::Result<CheckedPair> CheckCertificatePair(std::string_view certificatePEM, std::string_view privateKeyPEM,
                                               std::string_view bundlePEM, std::string_view domain, core::Time now);

// DER of the first certificate in a text (the probe's output); "" when none.
std::string FirstCertificateDER(std::string_view text);

// `openssl s_client` to nginx on 127.0.0.1:443 with the site's name as SNI:
// standard input closed at once, so it ends after the handshake.
Command ServedCertificateProbe(const Tools& t, std::string_view domain);

struct CertbotRequest {
  std::string CertName;              // the site's domain: certbot's lineage name
  std::vector<std::string> Domains;  // checked names, the domain first
  std::string Email;                 // checked, command-safe
  bool Force = false;                // renewal: a new certificate even when certbot's own rule would wait
};

// certbot certonly with the webroot challenge in the agent's challenge
// folder, its state below CertbotDir, against ACME_SERVER_URL; with
// ACME_CA_BUNDLE the bundle is given to this one command's environment.
Command CertbotCertonly(const Tools& t, const Paths& host, const AgentConfig& cfg, const CertbotRequest& r);

// certbot's copies of a lineage's files (links into its archive).
std::string CertbotLiveFile(const Paths& host, std::string_view certName, std::string_view file);

}  // namespace agent::jobs
