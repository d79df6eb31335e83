#pragma once
// The checks of an uploaded certificate and private key, and the rules on
// host names that certificate requests share. Pure functions over OpenSSL;
// no I/O. Nothing here ever puts key material into an error text.

#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/error.h"
#include "core/time.h"

namespace services {

// What the upload checks learnt from a certificate that passed them.
struct UploadedCertificate {
  std::vector<std::string> domains;  // extractCertificateDomains
  core::Time notBefore;
  core::Time notAfter;
};

// The checks of an upload, in this order, each with its own error text:
//  1. the first PEM block of the certificate file must be "CERTIFICATE"
//     ("invalid certificate PEM"); further blocks (the chain) are not read;
//  2. it must parse as X.509 ("parse certificate: ...");
//  3. the key file must hold a PEM block ("invalid private key PEM");
//  4. the key must parse as PKCS #8, PKCS #1 or SEC 1 ("parse private key:
//     <pkcs8> / <pkcs1> / <sec1>"); an encrypted key parses as none of them;
//  5. it must be the certificate's key ("private key does not match
//     certificate public key");
//  6. `now` must not be after the certificate's not-after time ("certificate
//     already expired at 2006-01-02 15:04:05 +0000 UTC"); a not-before time
//     in the future is accepted.
core::Result<UploadedCertificate> ValidateUploadedCertificate(std::string_view certificatePEM,
                                                              std::string_view privateKeyPEM, core::Time now);

// The subject common name (when not empty), then every DNS alternative name,
// in certificate order, through removeDuplicateStrings. IP and other names
// are ignored.
std::vector<std::string> extractCertificateDomains(X509* cert);

// Whether the key is an RSA or EC key whose public half encodes (as
// SubjectPublicKeyInfo DER) byte for byte like the certificate's public
// key. Any other kind of key (Ed25519 included) is no match.
bool privateKeyMatchesPublic(EVP_PKEY* key, EVP_PKEY* certificatePublicKey);

// Each entry lower-cased and trimmed; empty ones and repeats dropped, the
// first occurrence keeping its place.
std::vector<std::string> removeDuplicateStrings(const std::vector<std::string>& in);

// Whether some name, trimmed, equals the domain without regard to case. A
// wildcard name covers only its identical text, never the names below it.
bool certificateCoversDomain(const std::vector<std::string>& names, std::string_view domain);

// The text in double quotes, with '"' and '\' escaped by a backslash,
// control characters and bytes that are not UTF-8 written as escapes
// (\n, \t, \x01, ...), so that an outside value in an error text is always
// one visible, unambiguous token.
std::string QuotedText(std::string_view s);
// "2006-01-02 15:04:05 +0000 UTC": the form the expiry error prints.
std::string FormatUTCSeconds(core::Time t);

}  // namespace services
