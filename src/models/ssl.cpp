/*
 * Reads a row of ssl_certificates into an SslCertificate and writes that record as JSON. Both
 * directions keep the field order of the struct, and the reader depends on it because it takes
 * columns by position.
 */
#include "models/ssl.h"

#include <boost/json/array.hpp>

#include "core/json_writer.h"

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
  // From here to RenewalError the nullable columns are read as optionals, with auto_renew the one
  // exception. A certificate not yet issued can therefore have no dates and still be read without
  // error.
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
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return c;
}

template <class W>
void WriteJson(W& w, const SslCertificate& c) {
  w.BeginObject();
  w.Field("id", c.ID);
  w.Field("site_id", c.SiteID);
  w.Field("provider", c.Provider);
  w.Field("primary_domain", c.PrimaryDomain);
  w.Field("domains", c.Domains);
  w.Field("status", c.Status);
  if (c.CertificatePath) w.Field("certificate_path", *c.CertificatePath);
  // Only the path is written; the record holds no key or certificate contents. As with the other
  // optional fields, a client has to take a missing key as not set.
  if (c.PrivateKeyPath) w.Field("private_key_path", *c.PrivateKeyPath);
  if (c.IssuedAt) w.Field("issued_at", *c.IssuedAt);
  if (c.ExpiresAt) w.Field("expires_at", *c.ExpiresAt);
  w.Field("auto_renew", c.AutoRenew);
  if (c.LastRenewalAttempt) w.Field("last_renewal_attempt", *c.LastRenewalAttempt);
  if (c.RenewalError) w.Field("renewal_error", *c.RenewalError);
  w.Field("source_type", c.SourceType);
  w.Field("created_at", c.CreatedAt);
  w.Field("updated_at", c.UpdatedAt);
  w.EndObject();
}

QM_JSON_RECORD(SslCertificate)

}  // namespace models
