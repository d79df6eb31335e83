// Uploaded certificates and keys: which ones pass, and with which text the
// others are refused. Every key and certificate is made here, at test time.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/openssl.h"
#include "core/time.h"
#include "services/ssl_certificate.h"

namespace {

using services::ValidateUploadedCertificate;

using Key = core::openssl::PkeyPtr;
using Cert = core::openssl::X509Ptr;

// Seconds in a day, typed long to match the offset that X509_gmtime_adj takes.
constexpr long kDay = 24 * 3600;

// Takes over the BIO and frees it, so the callers must not use it again. The bytes are copied
// first, because BIO_get_mem_data hands out a pointer into the BIO's own buffer.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// The keys are made once: RSA key generation is slow.
struct Keys {
  // EVP_PKEY_Q_keygen is variadic, so the compiler does not convert the bit count. It has to be
  // passed as a size_t, since a plain 2048 would be an int and be read wrongly.
  Key rsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})};
  Key otherRsa{EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048})};
  Key ec{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Key ed{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")};
};
// The static is built on the first call and shared by the tests after that. Helpers that need a
// changed key work on a copy.
const Keys& keys() {
  static Keys k;
  return k;
}

// Filled by position, so the order of the fields matters: {"example.com", "", -90, -1} is a
// certificate that ran from 90 days ago until yesterday. The defaults give one that is valid now.
struct CertFields {
  std::string cn;
  std::string san;  // "DNS:a.example,IP:192.0.2.1"; empty: none
  long notBeforeDays = -1;
  long notAfterDays = 90;
};

// A certificate of `key`, signed by `signer` (itself when null).
Cert makeCert(EVP_PKEY* key, const CertFields& fields, EVP_PKEY* signer = nullptr) {
  Cert x(X509_new());
  // The encoded value 2 means X.509 version 3, the version that may carry extensions such as the
  // alternative names added below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), fields.notBeforeDays * kDay);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), fields.notAfterDays * kDay);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  if (!fields.cn.empty())
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(fields.cn.c_str()),
                               -1, -1, 0);
  // The issuer name is a copy of the subject even when another key signs. A certificate from a
  // separate signer therefore differs in its signature, not in its names.
  X509_set_issuer_name(x.get(), name);
  if (!fields.san.empty()) {
    // The extension is built from a text value without a configuration file, so the context is
    // told that there is no database and the configuration argument is null.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, NID_subject_alt_name, fields.san.c_str());
    EXPECT_NE(ext, nullptr);
    // X509_add_ext stores a copy, so the extension made here still has to be freed. The -1 appends
    // it at the end.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* by = signer != nullptr ? signer : key;
  // Ed25519 hashes internally and X509_sign must get no digest for it; RSA and EC keys need one
  // named.
  const EVP_MD* md = EVP_PKEY_is_a(by, "ED25519") ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers the fields set above; a later change would
  // invalidate it. The return value is the signature length, or 0 on failure.
  EXPECT_GT(X509_sign(x.get(), by, md), 0);
  return x;
}

std::string certPEM(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return drain(bio);
}

// PKCS #8 ("PRIVATE KEY").
std::string pkcs8PEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  // A null cipher writes the key unencrypted, so no password or callback is needed.
  PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  return drain(bio);
}

// The key type's own form: PKCS #1 ("RSA PRIVATE KEY") or SEC 1 ("EC
// PRIVATE KEY"); with a cipher, the old encrypted PEM form.
std::string traditionalPEM(EVP_PKEY* k, const EVP_CIPHER* cipher = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  static unsigned char pass[] = "secret";
  // The 6 is the length of "secret" without its closing NUL. Without a cipher both password and
  // length are empty and the key is written in the clear.
  PEM_write_bio_PrivateKey_traditional(bio, k, cipher, cipher ? pass : nullptr, cipher ? 6 : 0, nullptr, nullptr);
  return drain(bio);
}

// A PEM block of `type` around the DER that `encode` writes.
template <class Encode>
std::string derPEM(const char* type, Encode encode) {
  // The pointer starts as null so that the i2d functions passed in allocate the buffer themselves
  // and store its address here. With a non-null pointer they would write into that memory instead.
  // The buffer is released with OPENSSL_free once the PEM is written.
  unsigned char* der = nullptr;
  int n = encode(&der);
  EXPECT_GT(n, 0);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, type, "", der, n);
  OPENSSL_free(der);
  return drain(bio);
}

// The SEC 1 form of an EC key whose public point is stored compressed.
std::string compressedECPEM(EVP_PKEY* k) {
  // The point format is a property of the key object, so it is changed on a duplicate; the shared
  // key would otherwise be written compressed in the other cases too.
  EVP_PKEY* copy = EVP_PKEY_dup(k);
  EXPECT_EQ(EVP_PKEY_set_utf8_string_param(copy, "point-format", "compressed"), 1);
  std::string pem = traditionalPEM(copy);
  EVP_PKEY_free(copy);
  return pem;
}

std::string encryptedPKCS8PEM(EVP_PKEY* k) {
  BIO* bio = BIO_new(BIO_s_mem());
  static char pass[] = "secret";
  // Passing a cipher is what selects the encrypted PKCS #8 form. The password is given directly
  // with its length of 6, so no callback asks for one.
  PEM_write_bio_PKCS8PrivateKey(bio, k, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr);
  return drain(bio);
}

// The base64 body of a PEM text (what an error must never repeat).
std::string pemBody(const std::string& pem) {
  // Skips the first line and takes 40 characters, enough to recognise the content should it turn
  // up in a message.
  size_t start = pem.find('\n') + 1;
  return pem.substr(start, 40);
}

// Each row pairs a certificate text with a key text. The first certificate block is the one
// compared with the key, which is why the same two certificates pass with the leaf in front and
// fail with the issuer in front. An Ed25519 key is refused with the mismatch text even beside its
// own certificate, and a certificate that is not valid yet is accepted.
TEST(UploadedCertificate, TableOfCertificatesAndKeys) {
  const auto& k = keys();
  Cert site = makeCert(k.rsa.get(), {"Example.COM", "DNS:example.com,DNS:www.example.com,IP:192.0.2.1"});
  Cert ecSite = makeCert(k.ec.get(), {"example.com", ""});
  Cert edSite = makeCert(k.ed.get(), {"example.com", ""});
  Cert expired = makeCert(k.rsa.get(), {"example.com", "", -90, -1});
  Cert future = makeCert(k.rsa.get(), {"example.com", "", 10, 100});
  Cert intermediate = makeCert(k.otherRsa.get(), {"Example Intermediate CA", ""});
  // Holds the public key of the RSA pair but is signed by the other one, the key of the
  // intermediate certificate above.
  Cert leafByCA = makeCert(k.rsa.get(), {"example.com", ""}, k.otherRsa.get());

  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    // The comparison stops at the first '*', so "parse private key: * / * / *" checks just the
    // part before it. The wording after that comes from the parser and is not pinned down.
    std::string error;  // empty: accepted; a trailing '*' matches a prefix
  };
  std::string rsaKey = pkcs8PEM(k.rsa.get());
  std::vector<Case> cases = {
      {"RSA key as PKCS #8", certPEM(site.get()), rsaKey, ""},
      {"RSA key as PKCS #1", certPEM(site.get()), traditionalPEM(k.rsa.get()), ""},
      {"EC key as SEC 1", certPEM(ecSite.get()), traditionalPEM(k.ec.get()), ""},
      {"EC key as PKCS #8", certPEM(ecSite.get()), pkcs8PEM(k.ec.get()), ""},
      {"text before the block", "issued for example.com\n" + certPEM(site.get()), "note\n" + rsaKey, ""},
      {"leaf first, then its issuer", certPEM(leafByCA.get()) + certPEM(intermediate.get()), rsaKey, ""},
      {"issuer first, then the leaf", certPEM(intermediate.get()) + certPEM(leafByCA.get()), rsaKey,
       "private key does not match certificate public key"},
      {"key of another certificate", certPEM(site.get()), pkcs8PEM(k.otherRsa.get()),
       "private key does not match certificate public key"},
      {"EC certificate, RSA key", certPEM(ecSite.get()), rsaKey, "private key does not match certificate public key"},
      {"Ed25519 key of its own certificate", certPEM(edSite.get()), pkcs8PEM(k.ed.get()),
       "private key does not match certificate public key"},
      {"expired", certPEM(expired.get()), rsaKey, "certificate already expired at *"},
      {"not yet valid", certPEM(future.get()), rsaKey, ""},
      {"key where the certificate belongs", rsaKey, rsaKey, "invalid certificate PEM"},
      {"no PEM at all", "example.com", rsaKey, "invalid certificate PEM"},
      {"empty certificate", "", rsaKey, "invalid certificate PEM"},
      {"certificate block of garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", rsaKey,
       "parse certificate: *"},
      {"no key", certPEM(site.get()), "", "invalid private key PEM"},
      {"key that is a certificate", certPEM(site.get()), certPEM(site.get()), "parse private key: * / * / *"},
      {"encrypted PKCS #8 key", certPEM(site.get()), encryptedPKCS8PEM(k.rsa.get()), "parse private key: *"},
      {"encrypted PKCS #1 key", certPEM(site.get()), traditionalPEM(k.rsa.get(), EVP_aes_128_cbc()),
       "parse private key: *"},
      // The certificate's own public key is no private key, in any form.
      {"RSA public key (PKCS #1)", certPEM(site.get()),
       derPEM("RSA PUBLIC KEY", [&](unsigned char** out) { return i2d_PublicKey(k.rsa.get(), out); }),
       "parse private key: * / * / *"},
      {"public key (SubjectPublicKeyInfo)", certPEM(site.get()),
       derPEM("PUBLIC KEY", [&](unsigned char** out) { return i2d_PUBKEY(k.rsa.get(), out); }),
       "parse private key: * / * / *"},
      {"EC parameters before the key", certPEM(ecSite.get()),
       derPEM("EC PARAMETERS", [&](unsigned char** out) { return i2d_KeyParams(k.ec.get(), out); }) +
           traditionalPEM(k.ec.get()),
       "parse private key: * / * / *"},
      {"EC key with its point stored compressed", certPEM(ecSite.get()), compressedECPEM(k.ec.get()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateUploadedCertificate(c.cert, c.key, core::Time::Now());
    // Accepted rows end here: the checks below read the error, which a successful result does not
    // have.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const std::string& text = got.error().text;
    if (c.error.back() == '*') {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.find('*')))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    // Nothing of the uploaded files comes back in the text.
    if (!c.key.empty()) {
      // An empty key is left out because its body would be an empty string, which is found at
      // position 0 of any text and would fail the check.
      EXPECT_EQ(text.find(pemBody(c.key)), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("BEGIN"), std::string::npos) << text;
  }
}

TEST(UploadedCertificate, ReportsNamesAndValidityOfTheLeaf) {
  const auto& k = keys();
  Cert site = makeCert(k.rsa.get(), {"Example.COM", "DNS:example.com,DNS:WWW.Example.com,IP:192.0.2.1,DNS:*.example.com"});
  // Has no common name, so its one domain must come from the alternative names.
  Cert future = makeCert(k.rsa.get(), {"", "DNS:example.com", 10, 100});
  std::string key = pkcs8PEM(k.rsa.get());

  auto got = ValidateUploadedCertificate(certPEM(site.get()), key, core::Time::Now());
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // Common name first, then the DNS names; lower case, each once, no IP.
  EXPECT_EQ(got->domains, (std::vector<std::string>{"example.com", "www.example.com", "*.example.com"}));
  EXPECT_LT(got->notBefore, core::Time::Now());
  // The certificate runs from one day ago to 90 days ahead, 91 days in all, so the distance must
  // exceed 90.
  EXPECT_GT(got->notAfter.sec - got->notBefore.sec, 90 * kDay);

  auto later = ValidateUploadedCertificate(certPEM(future.get()), key, core::Time::Now());
  ASSERT_TRUE(later.has_value()) << later.error().text;
  EXPECT_EQ(later->domains, std::vector<std::string>{"example.com"});
  EXPECT_GT(later->notBefore, core::Time::Now());

  // One second after the not-after time it is refused, with that time.
  core::Time after = got->notAfter;
  after.sec += 1;
  auto expired = ValidateUploadedCertificate(certPEM(site.get()), key, after);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().text, "certificate already expired at " + services::FormatUTCSeconds(got->notAfter));
  // The end time itself is still inside the validity; refusal starts one second later, as tested
  // just above.
  EXPECT_TRUE(ValidateUploadedCertificate(certPEM(site.get()), key, got->notAfter).has_value());
}

TEST(UploadedCertificate, ExpiryIsPrintedInUTCToTheSecond) {
  // 1704067200 is midnight UTC at the start of 2024, so one second less is the last second of
  // 2023. A local time zone or a rounding slip would change the year in the text.
  EXPECT_EQ(services::FormatUTCSeconds(core::Time{1704067199, 0}), "2023-12-31 23:59:59 +0000 UTC");
}

// Both sides are compared in lower case, and spaces around a listed name are ignored. Nothing is
// matched by prefix or suffix, and an empty list covers no domain.
TEST(CertificateNames, CoverageIsExactWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> names;
    const char* domain;
    bool covered;
  };
  std::vector<Case> cases = {
      {{"example.com"}, "example.com", true},
      {{" EXAMPLE.com "}, "example.com", true},
      {{"www.example.com"}, "Example.COM", false},
      // A wildcard names only itself: it never covers the names below it.
      {{"*.example.com"}, "www.example.com", false},
      {{"*.example.com"}, "example.com", false},
      {{"*.example.com"}, "*.example.com", true},
      {{"example.com.evil"}, "example.com", false},
      {{}, "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    EXPECT_EQ(services::certificateCoversDomain(c.names, c.domain), c.covered);
  }
}

TEST(CertificateNames, DuplicatesAndBlanksAreDropped) {
  // Entries are trimmed and put in lower case before they are compared, so " A.com" and "A.COM "
  // are both "a.com". The first occurrence sets the position.
  EXPECT_EQ(services::removeDuplicateStrings({" A.com", "a.com", "", "  ", "b.com", "A.COM "}),
            (std::vector<std::string>{"a.com", "b.com"}));
}

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  EXPECT_EQ(services::QuotedText("example.com"), "\"example.com\"");
  EXPECT_EQ(services::QuotedText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  // The length is given so that exactly the six bytes are taken. Newline and tab have short
  // escapes; the other control characters, DEL included, become \x with two hex digits.
  EXPECT_EQ(services::QuotedText(std::string("x\ny\t\x01\x7f", 6)), "\"x\\ny\\t\\x01\\x7f\"");
  // The valid two-byte letter passes through unchanged, while the lone 0xff, which cannot occur in
  // UTF-8, is escaped.
  EXPECT_EQ(services::QuotedText("b\xc3\xbc\xff"), "\"b\xc3\xbc\\xff\"");
}

}  // namespace
