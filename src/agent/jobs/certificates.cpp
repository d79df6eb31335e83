/*
 * Turns uploaded PEM text into a checked, re-encoded certificate chain and key, and builds the
 * certbot and openssl commands around it. CheckCertificatePair stops at the first check that fails
 * and fills its result only after the last one. The certificate it keeps as DER and the one
 * FirstCertificateDER takes from a probe's output go through the same encoder, so the two can be
 * compared byte for byte.
 */
#include "agent/jobs/certificates.h"

#include <climits>
#include <memory>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/openssl.h"
#include "services/ssl_certificate.h"

namespace agent::jobs {

namespace {

using core::openssl::BioPtr;
using core::openssl::NoPassphrase;
using core::openssl::PkeyPtr;
using core::openssl::X509Ptr;

// The BIO reads the text in place, so the text must outlive it. The length is an int there, and a
// negative one would make OpenSSL look for a terminating zero instead, hence the size check.
BioPtr readBio(std::string_view text) {
  if (text.size() > size_t(INT_MAX)) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, size_t(n)) : std::string();
}

// Every PEM block of the text as certificates, in order; a block of another
// type or one that does not parse fails with `what` and its position.
core::Result<std::vector<X509Ptr>> certificates(std::string_view text, std::string_view what) {
  std::vector<X509Ptr> out;
  auto bio = readBio(text);
  if (!bio) return core::Fail(fmt::format("{}: too large", what));
  for (int n = 1;; ++n) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      // Reaching the end of the text also queues an OpenSSL error, which would otherwise show up
      // in a later, unrelated call on this thread.
      ERR_clear_error();
      break;
    }
    std::string type = name ? name : "";
    OPENSSL_free(name);
    OPENSSL_free(header);
    // d2i_X509 moves p past what it parsed, so p must end exactly at the block's end: a block of
    // 1000 bytes whose certificate takes 990 is refused. data itself stays put for the free.
    const unsigned char* p = data;
    X509Ptr x(type == "CERTIFICATE" ? d2i_X509(nullptr, &p, len) : nullptr);
    bool whole = x && p == data + len;
    // The block may be of any type, a private key included, so its bytes are wiped before they are
    // freed.
    OPENSSL_clear_free(data, size_t(len));
    ERR_clear_error();
    if (!whole) return core::Fail(fmt::format("{}: block {} is not a certificate", what, n));
    out.push_back(std::move(x));
  }
  return out;
}

std::string pemOf(X509* x) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), x) != 1) return {};
  return bioText(b.get());
}

std::string derOf(X509* x) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(x, &buf);
  if (n <= 0 || buf == nullptr) return {};
  std::string out(reinterpret_cast<const char*>(buf), size_t(n));
  OPENSSL_free(buf);
  return out;
}

}  // namespace

core::Result<CheckedPair> CheckCertificatePair(std::string_view certificatePEM, std::string_view privateKeyPEM,
                                               std::string_view bundlePEM, std::string_view domain, core::Time now) {
  auto checked = services::ValidateUploadedCertificate(certificatePEM, privateKeyPEM, now);
  if (!checked) return std::unexpected(checked.error());
  if (!services::certificateCoversDomain(checked->domains, domain))
    return core::Fail(fmt::format("the certificate does not cover the site's domain {}", domain));
  auto chain = certificates(certificatePEM, "certificate");
  if (!chain) return std::unexpected(chain.error());
  auto bundle = certificates(bundlePEM, "ca_bundle");
  if (!bundle) return std::unexpected(bundle.error());
  // Only the certificate file must hold a block; an empty bundle just adds nothing to the chain.
  if (chain->empty()) return core::Fail("invalid certificate PEM");

  auto kb = readBio(privateKeyPEM);
  // Without a callback of its own OpenSSL would ask for an encrypted key's passphrase on the
  // terminal.
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, NoPassphrase, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) return core::Fail("parse private key: not readable as a plain key");
  BioPtr out(BIO_new(BIO_s_mem()));
  // The null cipher writes the key unencrypted, as PKCS #8 whatever form it came in.
  if (!out || PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return core::Fail("encode private key failed");
  }

  CheckedPair p;
  p.Key = bioText(out.get());
  // The order matters: nginx takes the first block as the server's certificate and needs it to
  // match the key. One certificate, one intermediate and a bundle of one give three blocks;
  // duplicates are kept.
  for (auto& x : *chain) p.FullChain += pemOf(x.get());
  for (auto& x : *bundle) p.FullChain += pemOf(x.get());
  p.LeafDER = derOf(chain->front().get());
  p.NotBefore = checked->notBefore;
  p.NotAfter = checked->notAfter;
  p.Domains = checked->domains;
  return p;
}

std::string FirstCertificateDER(std::string_view text) {
  auto bio = readBio(text);
  if (!bio) return {};
  X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return x ? derOf(x.get()) : std::string();
}

Command ServedCertificateProbe(const Tools& t, std::string_view domain) {
  Command c;
  c.Program = t.Openssl;
  // The server name lets nginx choose the site's own server block; without it the default server's
  // certificate would come back.
  c.Options = {"s_client", "-connect", "127.0.0.1:443", "-servername", std::string(domain)};
  c.Timeout = std::chrono::seconds(15);
  return c;
}

Command CertbotCertonly(const Tools& t, const Paths& host, const AgentConfig& cfg, const CertbotRequest& r) {
  Command c;
  c.Program = t.Certbot;
  std::string dir = host.CertbotDir();
  c.Options = {"certonly",
               "--non-interactive",
               "--agree-tos",
               "--no-eff-email",
               "--config-dir", dir + "/config",
               "--work-dir", dir + "/work",
               "--logs-dir", dir + "/logs",
               "--server", cfg.AcmeServerURL,
               "--cert-name", r.CertName,
               "--webroot", "--webroot-path", host.AcmeChallengeDir(),
               r.Force ? "--force-renewal" : "--keep-until-expiring"};
  // Run non-interactively, certbot cannot ask for an address and needs this flag to register
  // without one.
  if (r.Email.empty()) {
    c.Options.push_back("--register-unsafely-without-email");
  } else {
    c.Options.push_back("--email");
    c.Options.push_back(r.Email);
  }
  for (const auto& d : r.Domains) {
    c.Options.push_back("--domain");
    c.Options.push_back(d);
  }
  // certbot's HTTP library reads this variable for the authorities it accepts, in place of its
  // built-in list.
  if (!cfg.AcmeCABundle.empty()) c.Env.push_back("REQUESTS_CA_BUNDLE=" + cfg.AcmeCABundle);
  c.Timeout = std::chrono::minutes(5);
  return c;
}

// Must stay in step with --config-dir and --cert-name above: certbot keeps the current files in
// live/<cert-name> below its configuration folder.
std::string CertbotLiveFile(const Paths& host, std::string_view certName, std::string_view file) {
  return host.CertbotDir() + "/config/live/" + std::string(certName) + "/" + std::string(file);
}

}  // namespace agent::jobs
