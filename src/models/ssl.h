#pragma once
// A TLS certificate of a site as recorded in ssl_certificates: written once
// by the server ("pending"), then kept up to date by the node agent, which
// issues or installs the files at the recorded paths.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"
#include "db/rows.h"

namespace models {

struct SslCertificate {
  std::string ID;
  std::string SiteID;
  std::string Provider;  // "letsencrypt" or "custom"
  std::string PrimaryDomain;
  std::vector<std::string> Domains;
  std::string Status;
  std::optional<std::string> CertificatePath;
  std::optional<std::string> PrivateKeyPath;
  std::optional<core::Time> IssuedAt;
  std::optional<core::Time> ExpiresAt;
  bool AutoRenew = false;
  std::optional<core::Time> LastRenewalAttempt;
  std::optional<std::string> RenewalError;
  std::string SourceType;  // "letsencrypt" or "custom_upload"
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

// The body of an ACME request.
struct RequestSslIssueRequest {
  std::string Email;  // required
  std::vector<std::string> Domains;
};

struct SslCertificateColumns {
  static constexpr std::string_view kList =
      "id::text, site_id::text, provider, primary_domain, domains, status, certificate_path, "
      "private_key_path, issued_at, expires_at, auto_renew, last_renewal_attempt, renewal_error, "
      "source_type, created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};

core::Result<SslCertificate> ReadSslCertificate(const db::Row& row, int first = 0);

// Keys in field order; null columns are left out.
template <class W>
void WriteJson(W& w, const SslCertificate& c);
boost::json::object ToJson(const SslCertificate& c);

}  // namespace models
