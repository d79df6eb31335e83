/*
 * Reads a certificate row into an SslCertificate and writes the record as JSON. Columns are taken
 * by position, so the reader must follow SslCertificateColumns::kList. The record holds the paths
 * of the certificate and key files, and neither function opens those files.
 */
#include "models/ssl.h"

#include <boost/json/array.hpp>

#include "models/json_helpers.h"

namespace models {

core::Result<SslCertificate> ReadSslCertificate(const db::Row& row, int first) {
  db::RecordReader r(row, SslCertificateColumns::kCount, first);
  SslCertificate c;
  c.ID = r.String();
  c.SiteID = r.String();
  c.Provider = r.String();
  c.PrimaryDomain = r.String();
  c.Domains = r.TextArray();
  c.Status = r.String();
  c.CertificatePath = r.OptString();
  c.PrivateKeyPath = r.OptString();
  c.IssuedAt = r.OptTime();
  c.ExpiresAt = r.OptTime();
  c.AutoRenew = r.Bool();
  c.LastRenewalAttempt = r.OptTime();
  c.RenewalError = r.OptString();
  c.SourceType = r.String();
  c.CreatedAt = r.Time();
  c.UpdatedAt = r.Time();
  // No partly read certificate leaves this function: one bad column turns the whole read into an
  // error.
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return c;
}

boost::json::object ToJson(const SslCertificate& c) {
  boost::json::object o;
  o["id"] = c.ID;
  o["site_id"] = c.SiteID;
  o["provider"] = c.Provider;
  o["primary_domain"] = c.PrimaryDomain;
  // Unlike the optional keys below, domains is written even when the list is empty, as [].
  boost::json::array domains;
  domains.reserve(c.Domains.size());
  for (const auto& d : c.Domains) domains.emplace_back(d);
  o["domains"] = std::move(domains);
  o["status"] = c.Status;
  if (c.CertificatePath) o["certificate_path"] = *c.CertificatePath;
  if (c.PrivateKeyPath) o["private_key_path"] = *c.PrivateKeyPath;
  // A certificate with no issue or expiry time yet lacks both keys, so a consumer has to test for
  // them rather than for null.
  if (c.IssuedAt) o["issued_at"] = TimeJson(*c.IssuedAt);
  if (c.ExpiresAt) o["expires_at"] = TimeJson(*c.ExpiresAt);
  o["auto_renew"] = c.AutoRenew;
  if (c.LastRenewalAttempt) o["last_renewal_attempt"] = TimeJson(*c.LastRenewalAttempt);
  if (c.RenewalError) o["renewal_error"] = *c.RenewalError;
  o["source_type"] = c.SourceType;
  o["created_at"] = TimeJson(c.CreatedAt);
  o["updated_at"] = TimeJson(c.UpdatedAt);
  return o;
}

}  // namespace models
