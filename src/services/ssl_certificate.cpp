#include "services/ssl_certificate.h"

#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/openssl.h"
#include "core/text.h"
#include "core/utf8.h"

namespace services {

namespace {

using core::openssl::BioPtr;
using core::openssl::PkeyPtr;
using core::openssl::X509Ptr;

// One PEM block as read from a file: its type and its decoded bytes. The
// bytes are wiped when the block goes (they may be a private key).
struct PemBlock {
  std::string type;
  unsigned char* data = nullptr;
  long length = 0;

  PemBlock() = default;
  PemBlock(const PemBlock&) = delete;
  PemBlock& operator=(const PemBlock&) = delete;
  ~PemBlock() {
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(length));
  }
};

// The reason of OpenSSL's latest error, or `fallback`; the thread's error
// queue is emptied either way, so that nothing of this parse is left for
// the next OpenSSL user on the thread.
std::string takeOpenSSLError(std::string_view fallback) {
  unsigned long code = 0, last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last != 0) {
    if (const char* reason = ERR_reason_error_string(last); reason != nullptr && *reason != '\0') return reason;
  }
  return std::string(fallback);
}

// The first PEM block of the data. Text before it is skipped; the block's
// headers (an old-style encrypted key's Proc-Type) are not acted on, so
// nothing is ever decrypted and no passphrase is ever asked for.
bool firstPemBlock(std::string_view text, PemBlock& out) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX)) return false;
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return false;
  char* name = nullptr;
  char* header = nullptr;
  int ok = PEM_read_bio(bio.get(), &name, &header, &out.data, &out.length);
  if (ok == 1 && name != nullptr) out.type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  ERR_clear_error();
  return ok == 1;
}

core::Result<X509Ptr> parseCertificate(const PemBlock& block) {
  const unsigned char* p = block.data;
  X509Ptr cert(d2i_X509(nullptr, &p, block.length));
  if (!cert) return core::Fail("parse certificate: " + takeOpenSSLError("malformed certificate"));
  if (p != block.data + block.length) return core::Fail("parse certificate: trailing data");
  return cert;
}

// No passphrase is ever given: an encrypted key does not parse.
int refusePassphrase(char*, size_t, size_t*, const OSSL_PARAM[], void*) { return 0; }

core::Result<PkeyPtr> parsePKCS8(const PemBlock& block) {
  const unsigned char* p = block.data;
  core::openssl::Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, block.length));
  if (!info) return core::Fail("not a PKCS #8 private key (" + takeOpenSSLError("malformed") + ")");
  PkeyPtr key(EVP_PKCS82PKEY(info.get()));
  if (!key) return core::Fail("unsupported PKCS #8 private key (" + takeOpenSSLError("unknown algorithm") + ")");
  ERR_clear_error();
  return key;
}

// A key in the type-specific DER form of one key type: RSAPrivateKey
// (PKCS #1) for "RSA", ECPrivateKey (SEC 1) for "EC".
core::Result<PkeyPtr> parseTypeSpecific(const PemBlock& block, const char* keyType, std::string_view what) {
  EVP_PKEY* raw = nullptr;
  core::openssl::DecoderCtxPtr ctx(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "DER", "type-specific", keyType, OSSL_KEYMGMT_SELECT_PRIVATE_KEY, nullptr, nullptr));
  if (!ctx || OSSL_DECODER_CTX_get_num_decoders(ctx.get()) == 0) {
    ERR_clear_error();
    return core::Fail(fmt::format("no decoder for {}", what));
  }
  OSSL_DECODER_CTX_set_passphrase_cb(ctx.get(), refusePassphrase, nullptr);
  const unsigned char* p = block.data;
  size_t len = static_cast<size_t>(block.length);
  int ok = OSSL_DECODER_from_data(ctx.get(), &p, &len);
  PkeyPtr key(raw);
  if (ok != 1 || !key) return core::Fail(fmt::format("not a {} ({})", what, takeOpenSSLError("malformed")));
  ERR_clear_error();
  return key;
}

// DER of the SubjectPublicKeyInfo of a key; empty when it cannot be made.
std::string publicKeyDER(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  int n = i2d_PUBKEY(key, &buf);
  if (n <= 0 || buf == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

core::Result<core::Time> asn1Time(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return core::Fail("parse certificate: invalid validity time");
  }
  core::Time out;
  out.sec = static_cast<int64_t>(timegm(&tm));
  out.nsec = 0;
  return out;
}

std::string asn1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0 || utf8 == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not one; C1
// control characters are escaped like the C0 ones.
size_t utf8Length(std::string_view s, size_t i) {
  uint32_t cp = 0;
  size_t n = core::Utf8SequenceLength(s, i, &cp);
  if (cp >= 0x80 && cp < 0xA0) return 0;
  return n;
}

}  // namespace

std::string QuotedText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\a': out += "\\a"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\v': out += "\\v"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatUTCSeconds(core::Time t) {
  time_t secs = static_cast<time_t>(t.sec);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} +0000 UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::vector<std::string> removeDuplicateStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& entry : in) {
    std::string v = core::LowerUTF8(core::TrimSpace(entry));
    if (v.empty()) continue;
    bool seen = false;
    for (const auto& kept : out) {
      if (kept == v) {
        seen = true;
        break;
      }
    }
    if (!seen) out.push_back(std::move(v));
  }
  return out;
}

bool certificateCoversDomain(const std::vector<std::string>& names, std::string_view domain) {
  std::string want = core::LowerUTF8(domain);
  for (const auto& name : names) {
    if (core::LowerUTF8(core::TrimSpace(name)) == want) return true;
  }
  return false;
}

std::vector<std::string> extractCertificateDomains(X509* cert) {
  std::vector<std::string> names;
  // The last common name of the subject is the one that counts.
  X509_NAME* subject = X509_get_subject_name(cert);
  std::string commonName;
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    commonName = asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  }
  if (!commonName.empty()) names.push_back(core::LowerUTF8(commonName));

  core::openssl::GeneralNamesPtr alt(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ERR_clear_error();
  if (alt) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt.get()); ++i) {
      const GENERAL_NAME* gen = sk_GENERAL_NAME_value(alt.get(), i);
      if (gen->type != GEN_DNS) continue;
      const ASN1_IA5STRING* dns = gen->d.dNSName;
      names.push_back(core::LowerUTF8(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                                  static_cast<size_t>(ASN1_STRING_length(dns)))));
    }
  }
  return removeDuplicateStrings(names);
}

bool privateKeyMatchesPublic(EVP_PKEY* key, EVP_PKEY* certificatePublicKey) {
  if (key == nullptr || certificatePublicKey == nullptr) return false;
  std::string certDER = publicKeyDER(certificatePublicKey);
  if (certDER.empty()) return false;
  if (!EVP_PKEY_is_a(key, "RSA") && !EVP_PKEY_is_a(key, "EC")) return false;
  // The public half must belong to the private part: a key file may carry
  // a public key (or an RSA modulus) of its own beside an unrelated secret,
  // and a key without a private part is no key to install.
  core::openssl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  bool consistent = ctx && EVP_PKEY_pairwise_check(ctx.get()) == 1;
  // Compared as keys, not as encodings: an EC point stored compressed is the
  // same key as the certificate's uncompressed one.
  bool same = consistent && EVP_PKEY_eq(key, certificatePublicKey) == 1;
  ERR_clear_error();
  return same;
}

core::Result<UploadedCertificate> ValidateUploadedCertificate(std::string_view certificatePEM,
                                                              std::string_view privateKeyPEM, core::Time now) {
  PemBlock certBlock;
  if (!firstPemBlock(certificatePEM, certBlock) || certBlock.type != "CERTIFICATE")
    return core::Fail("invalid certificate PEM");
  auto cert = parseCertificate(certBlock);
  if (!cert) return std::unexpected(std::move(cert.error()));

  PemBlock keyBlock;
  if (!firstPemBlock(privateKeyPEM, keyBlock)) return core::Fail("invalid private key PEM");
  PkeyPtr key;
  auto pkcs8 = parsePKCS8(keyBlock);
  if (pkcs8) {
    key = std::move(*pkcs8);
  } else {
    auto pkcs1 = parseTypeSpecific(keyBlock, "RSA", "PKCS #1 RSA private key");
    if (pkcs1) {
      key = std::move(*pkcs1);
    } else {
      auto sec1 = parseTypeSpecific(keyBlock, "EC", "SEC 1 EC private key");
      if (!sec1)
        return core::Failf("parse private key: {} / {} / {}", pkcs8.error().text, pkcs1.error().text,
                           sec1.error().text);
      key = std::move(*sec1);
    }
  }

  if (!privateKeyMatchesPublic(key.get(), X509_get0_pubkey(cert->get()))) {
    ERR_clear_error();
    return core::Fail("private key does not match certificate public key");
  }

  auto notBefore = asn1Time(X509_get0_notBefore(cert->get()));
  if (!notBefore) return std::unexpected(std::move(notBefore.error()));
  auto notAfter = asn1Time(X509_get0_notAfter(cert->get()));
  if (!notAfter) return std::unexpected(std::move(notAfter.error()));
  if (now > *notAfter) return core::Fail("certificate already expired at " + FormatUTCSeconds(*notAfter));

  UploadedCertificate out;
  out.domains = extractCertificateDomains(cert->get());
  out.notBefore = *notBefore;
  out.notAfter = *notAfter;
  return out;
}

}  // namespace services
