// The certificate jobs against the test database, on a temporary root and a
// fake runner that plays nginx (it serves the pair it read at its last
// reload), certbot (it leaves its live files) and the handshake probe: no
// real nginx, certbot or network is involved.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "agent/job.h"
#include "agent/jobs/handlers.h"
#include "db/pool.h"
#include "support/agent_db_test.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Await;
using testsupport::ReadFile;
using testsupport::WriteFile;
using testsupport::FakeRunner;

struct Pem {
  std::string cert, key;
};

// A self-signed certificate for the names (the first one the common name),
// valid from now for `days` (negative: expired).
Pem makeCertificate(const std::vector<std::string>& names, long days = 90) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), long(::random()));
  X509_gmtime_adj(X509_getm_notBefore(x), days < 0 ? days * 2 * 86400 : -60);
  X509_gmtime_adj(X509_getm_notAfter(x), days * 86400);
  X509_set_pubkey(x, key);
  X509_NAME* n = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, n);
  std::string san;
  for (const auto& d : names) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, key, EVP_sha256());
  Pem out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  long len = BIO_get_mem_data(b, &data);
  out.cert.assign(data, size_t(len));
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  len = BIO_get_mem_data(b, &data);
  out.key.assign(data, size_t(len));
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

class AgentSsl : public testsupport::AgentDbTest {
 protected:
  AgentSsl()
      : AgentDbTest("qm-agent-ssl", "the handlers write root-owned files and hand folders out: needs root",
                    {"DELETE FROM ssl_provisioning_task", "DELETE FROM ssl_certificates",
                     "DELETE FROM nginx_managed_sites", "DELETE FROM nginx_runtimes", "DELETE FROM sites",
                     "DELETE FROM user_account"}) {}

  void SetUp() override {
    AgentDbTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(host.NginxSitesDir());
    fs::create_directories(host.HomeRoot());
    // What the agent's package makes.
    fs::create_directories(host.Host("/etc/quelmarin"));
    fs::create_directories(host.StateDir());
    std::string owner = AliceRow();
    ASSERT_FALSE(owner.empty());
    auto s = Await(pool->QueryRow(
        "INSERT INTO sites (domain, owner_id, stack, docroot, log_dir, aliases, config_status, ssl_enabled, "
        "ssl_cert_path, ssl_key_path) VALUES ('shop.example', $1::uuid, 'static', "
        "'/home/alice/sites/shop.example/public_html', '/home/alice/sites/shop.example/logs', "
        "'{www.shop.example}', 'applied', true, '/etc/quelmarin/ssl/shop.example/fullchain.pem', "
        "'/etc/quelmarin/ssl/shop.example/privkey.pem') RETURNING id::text",
        owner));
    ASSERT_TRUE(s) << s.error().text;
    site = s->String(0);
    config.AcmeServerURL = "https://127.0.0.1:14000/dir";
    config.AcmeCABundle = "/etc/test-ca.pem";
    runner.answer = [this](const agent::Command& c) { return play(c); };
  }
  void TearDown() override {
    // The other agent tests empty the sites table: leave no row pointing at it.
    EmptyTables({"DELETE FROM ssl_provisioning_task", "DELETE FROM ssl_certificates"});
    AgentDbTest::TearDown();
  }

  std::string certFile() const { return host.Root + "/etc/quelmarin/ssl/shop.example/fullchain.pem"; }
  std::string keyFile() const { return host.Root + "/etc/quelmarin/ssl/shop.example/privkey.pem"; }

  // nginx: a reload loads the pair on disk; the probe shows what was
  // loaded (or `served` when a test wants another certificate shown).
  // certbot: writes `issue` into its live folder, or fails with `acmeError`.
  agent::RunResult play(const agent::Command& c) {
    if (c.Program == tools.Nginx && c.Options == std::vector<std::string>{"-s", "reload"}) {
      loaded = fs::exists(certFile()) ? ReadFile(certFile()) : "";
    } else if (c.Program == tools.Openssl) {
      return FakeRunner::Exit(0, "CONNECTED(00000003)\n---\nServer certificate\n" +
                                     (served.empty() ? loaded : served) + "---\n");
    } else if (c.Program == tools.Certbot) {
      if (!acmeError.empty()) return FakeRunner::Exit(1, acmeError);
      std::string live = host.Root + "/var/lib/quelmarin/certbot/config/live/shop.example/";
      WriteFile(live + "fullchain.pem", issue.cert);
      WriteFile(live + "privkey.pem", issue.key);
    }
    return FakeRunner::Exit(0);
  }

  std::string task(const std::vector<std::string>& keys) {
    auto t = Await(pool->QueryRow("INSERT INTO ssl_provisioning_task (site_id) VALUES ($1::uuid) RETURNING id::text",
                                  site));
    EXPECT_TRUE(t);
    for (size_t i = 0; i < keys.size(); ++i)
      EXPECT_TRUE(Await(pool->Exec(
          "INSERT INTO ssl_provisioning_step (task_id, step_key, step_order) VALUES ($1::uuid, $2, $3)",
          t->String(0), keys[i], int64_t(i + 1))));
    return t->String(0);
  }
  std::string certRow(const std::string& provider, const std::string& source, const std::string& status = "pending") {
    auto r = Await(pool->QueryRow(
        "INSERT INTO ssl_certificates (site_id, provider, primary_domain, domains, status, source_type, auto_renew) "
        "VALUES ($1::uuid, $2, 'shop.example', '{shop.example,www.shop.example}', $4, $3, $3 = 'letsencrypt') "
        "RETURNING id::text",
        site, provider, source, status));
    EXPECT_TRUE(r) << r.error().text;
    return r->String(0);
  }
  std::vector<std::string> steps(const std::string& t) {
    auto rows = Await(pool->Query(
        "SELECT status FROM ssl_provisioning_step WHERE task_id = $1::uuid ORDER BY step_order", t));
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(r.String(0));
    return out;
  }
  struct Row {
    std::string status, error;
    bool issued, expires, attempted;
  };
  Row cert(const std::string& id) {
    auto r = Await(pool->QueryRow(
        "SELECT status, COALESCE(renewal_error, ''), issued_at IS NOT NULL, expires_at IS NOT NULL, "
        "last_renewal_attempt IS NOT NULL FROM ssl_certificates WHERE id = $1::uuid",
        id));
    EXPECT_TRUE(r) << r.error().text;
    return {r->String(0), r->String(1), r->Bool(2), r->Bool(3), r->Bool(4)};
  }
  std::string taskStatus(const std::string& t) {
    auto r = Await(pool->QueryRow(
        "SELECT status || ':' || progress || ':' || COALESCE(error_message, '') FROM ssl_provisioning_task "
        "WHERE id = $1::uuid",
        t));
    EXPECT_TRUE(r);
    return r->String(0);
  }

  core::Status install(const std::string& id, const Pem& p, const std::string& t = "") {
    return run(agent::jobs::NewSslInstallHandler(),
               {{"site_id", site}, {"ssl_id", id}, {"primary_domain", "shop.example"}, {"certificate", p.cert},
                {"private_key", p.key}, {"ca_bundle", ""}, {"provisioning_task_id", t}});
  }
  core::Status issueJob(const std::string& t = "") {
    return run(agent::jobs::NewSslIssueHandler(),
               {{"site_id", site}, {"primary_domain", "shop.example"},
                {"domains", boost::json::array{"shop.example", "WWW.shop.example", "shop.example"}},
                {"email", "ops@shop.example"}, {"provisioning_task_id", t}});
  }
  int count(const std::string& program) {
    int n = 0;
    for (const auto& c : runner.commands) n += c.Program == program;
    return n;
  }

  std::string site, loaded, served, acmeError;
  Pem issue;
};

const std::vector<std::string> kInstallSteps{"validation", "installation", "verification"};
const std::vector<std::string> kIssueSteps{"validation", "issuance", "installation", "verification"};

TEST_F(AgentSsl, AnUploadIsInstalledServedAndRecorded) {
  std::string t = task(kInstallSteps);
  std::string id = certRow("custom", "custom_upload");
  Pem p = makeCertificate({"shop.example", "www.shop.example"});
  ASSERT_TRUE(install(id, p, t));

  EXPECT_EQ(steps(t), std::vector<std::string>(3, "completed"));
  EXPECT_EQ(taskStatus(t), "completed:100:");
  auto c = cert(id);
  EXPECT_EQ(c.status, "active");
  EXPECT_TRUE(c.issued && c.expires);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(ReadFile(certFile()), p.cert);
  std::string vhost = ReadFile(host.NginxSitesDir() + "/shop.example.conf");
  EXPECT_NE(vhost.find("listen 443 ssl;"), std::string::npos) << vhost;
  // The handshake asked for the site's name on the local TLS port.
  bool probed = false;
  for (const auto& argv : runner.Argvs())
    probed |= argv == std::vector<std::string>{"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:443",
                                               "-servername", "shop.example"};
  EXPECT_TRUE(probed);
  // Nothing of the key in a row.
  auto leak = Await(pool->QueryRow(
      "SELECT count(*) FROM ssl_provisioning_step WHERE output_log LIKE '%PRIVATE KEY%' OR error_message LIKE "
      "'%PRIVATE KEY%'"));
  ASSERT_TRUE(leak);
  EXPECT_EQ(leak->Int(0), 0);

  // A second upload replaces it: the first row "replaced", the first pair kept aside.
  std::string id2 = certRow("custom", "custom_upload");
  Pem p2 = makeCertificate({"shop.example"});
  ASSERT_TRUE(install(id2, p2));
  EXPECT_EQ(cert(id2).status, "active");
  EXPECT_EQ(cert(id).status, "replaced");
  EXPECT_EQ(ReadFile(certFile()), p2.cert);
  EXPECT_EQ(ReadFile(certFile() + ".prev"), p.cert);
  EXPECT_EQ(loaded, p2.cert);
}

// Each refused upload fails validation, skips the rest, and writes nothing.
TEST_F(AgentSsl, RefusedUploadsFailValidationAndWriteNothing) {
  Pem good = makeCertificate({"shop.example"});
  Pem other = makeCertificate({"other.example"});
  Pem expired = makeCertificate({"shop.example"}, -1);
  struct Case {
    Pem pair;
    std::string inError;
  };
  for (const Case& c : {Case{{good.cert, other.key}, "does not match"}, Case{other, "does not cover"},
                        Case{expired, "already expired"}, Case{{"junk", good.key}, "invalid certificate PEM"},
                        Case{{good.cert + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", good.key},
                             "block 2 is not a certificate"}}) {
    std::string t = task(kInstallSteps);
    std::string id = certRow("custom", "custom_upload");
    ASSERT_TRUE(install(id, c.pair, t));
    EXPECT_EQ(steps(t), (std::vector<std::string>{"failed", "skipped", "skipped"})) << c.inError;
    auto row = cert(id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_NE(row.error.find(c.inError), std::string::npos) << row.error;
    EXPECT_EQ(row.error.find("PRIVATE KEY"), std::string::npos);
    EXPECT_NE(taskStatus(t).find("failed:0:"), std::string::npos);
  }
  EXPECT_TRUE(runner.commands.empty());
  EXPECT_FALSE(fs::exists(host.SslDir()));
}

TEST_F(AgentSsl, AServedCertificateThatDiffersRestoresTheOldPair) {
  Pem first = makeCertificate({"shop.example"});
  ASSERT_TRUE(install(certRow("custom", "custom_upload"), first));
  ASSERT_EQ(loaded, first.cert);

  std::string t = task(kInstallSteps);
  std::string id = certRow("custom", "custom_upload");
  served = makeCertificate({"shop.example"}).cert;  // something else answers on 443
  ASSERT_TRUE(install(id, makeCertificate({"shop.example"}), t));
  EXPECT_EQ(steps(t), (std::vector<std::string>{"completed", "completed", "failed"}));
  auto row = cert(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_NE(row.error.find("serves another certificate"), std::string::npos) << row.error;
  EXPECT_EQ(ReadFile(certFile()), first.cert);
  EXPECT_EQ(loaded, first.cert);  // reloaded with the old pair again
}

TEST_F(AgentSsl, AnIssuedCertificateGoesThroughTheChallengeFolderAndIsInstalled) {
  std::string t = task(kIssueSteps);
  std::string id = certRow("letsencrypt", "letsencrypt");
  issue = makeCertificate({"shop.example", "www.shop.example"});
  ASSERT_TRUE(issueJob(t));
  EXPECT_EQ(steps(t), std::vector<std::string>(4, "completed"));
  auto row = cert(id);
  EXPECT_EQ(row.status, "active");
  EXPECT_TRUE(row.issued && row.expires);
  EXPECT_EQ(loaded, issue.cert);

  const agent::Command* certbot = nullptr;
  for (const auto& c : runner.commands)
    if (c.Program == tools.Certbot) certbot = &c;
  ASSERT_NE(certbot, nullptr);
  auto argv = agent::ArgvOf(*certbot);
  auto has = [&](std::vector<std::string> seq) {
    return std::search(argv.begin(), argv.end(), seq.begin(), seq.end()) != argv.end();
  };
  EXPECT_TRUE(has({"--webroot", "--webroot-path", host.Root + "/var/lib/quelmarin/acme"}));
  EXPECT_TRUE(has({"--server", "https://127.0.0.1:14000/dir"}));
  EXPECT_TRUE(has({"--domain", "shop.example", "--domain", "www.shop.example"}));
  EXPECT_EQ(std::count(argv.begin(), argv.end(), "--domain"), 2);
  EXPECT_EQ(certbot->Env, std::vector<std::string>{"REQUESTS_CA_BUNDLE=/etc/test-ca.pem"});
  struct stat st {};
  ASSERT_EQ(::stat(host.AcmeChallengeDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  std::string vhost = ReadFile(host.NginxSitesDir() + "/shop.example.conf");
  EXPECT_NE(vhost.find("location ^~ /.well-known/acme-challenge/ {\n        root /var/lib/quelmarin/acme;"),
            std::string::npos);
}

TEST_F(AgentSsl, AnAcmeFailureLeavesTheServedPairAndWritesTheError) {
  Pem first = makeCertificate({"shop.example"});
  ASSERT_TRUE(install(certRow("custom", "custom_upload"), first));
  std::string t = task(kIssueSteps);
  std::string id = certRow("letsencrypt", "letsencrypt");
  acmeError = "Challenge failed for domain shop.example";
  int reloads = count(tools.Nginx);
  ASSERT_TRUE(issueJob(t));
  EXPECT_EQ(steps(t), (std::vector<std::string>{"completed", "failed", "skipped", "skipped"}));
  auto row = cert(id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.error, "certbot: exit status 1: Challenge failed for domain shop.example");
  EXPECT_TRUE(row.attempted);
  EXPECT_EQ(ReadFile(certFile()), first.cert);
  EXPECT_EQ(loaded, first.cert);
  EXPECT_EQ(count(tools.Nginx), reloads);  // the vhost was already current: nginx left alone

  // A domain that is not the site's is refused before certbot runs.
  runner.commands.clear();
  std::string id2 = certRow("letsencrypt", "letsencrypt");
  ASSERT_TRUE(run(agent::jobs::NewSslIssueHandler(),
                  {{"site_id", site}, {"domains", boost::json::array{"shop.example", "evil.example"}},
                   {"email", "ops@shop.example"}}));
  EXPECT_NE(cert(id2).error.find("evil.example is neither the domain nor an alias"), std::string::npos);
  EXPECT_EQ(count(tools.Certbot), 0);
}

TEST_F(AgentSsl, TheRenewalPassRenewsWhatExpiresWithinThirtyDays) {
  Pem first = makeCertificate({"shop.example"});
  ASSERT_TRUE(install(certRow("custom", "custom_upload"), first));
  std::string due = certRow("letsencrypt", "letsencrypt", "replaced");
  ASSERT_TRUE(Await(pool->Exec("UPDATE ssl_certificates SET status = 'replaced' WHERE status = 'active'")));
  ASSERT_TRUE(Await(pool->Exec(
      "UPDATE ssl_certificates SET status = 'active', expires_at = now() + interval '10 days' WHERE id = $1::uuid",
      due)));
  std::string later = certRow("letsencrypt", "letsencrypt", "active");
  ASSERT_TRUE(Await(pool->Exec(
      "UPDATE ssl_certificates SET expires_at = now() + interval '60 days' WHERE id = $1::uuid", later)));

  events::Event none;
  agent::JobContext ctx{none, *pool, runner, host, tools, locks, config};
  // certbot failing: the error written, the pair served unchanged.
  acmeError = "connection refused";
  ASSERT_TRUE(Await(agent::jobs::RenewDueCertificates(ctx)));
  auto row = cert(due);
  EXPECT_EQ(row.status, "active");
  EXPECT_EQ(row.error, "certbot: exit status 1: connection refused");
  EXPECT_TRUE(row.attempted);
  EXPECT_EQ(loaded, first.cert);
  EXPECT_FALSE(cert(later).attempted);
  // Tried a moment ago: the next pass waits for the interval.
  runner.commands.clear();
  ASSERT_TRUE(Await(agent::jobs::RenewDueCertificates(ctx)));
  EXPECT_EQ(count(tools.Certbot), 0);

  ASSERT_TRUE(Await(pool->Exec("UPDATE ssl_certificates SET last_renewal_attempt = NULL")));
  acmeError.clear();
  issue = makeCertificate({"shop.example", "www.shop.example"}, 90);
  ASSERT_TRUE(Await(agent::jobs::RenewDueCertificates(ctx)));
  row = cert(due);
  EXPECT_EQ(row.error, "");
  EXPECT_EQ(loaded, issue.cert);
  auto left = Await(pool->QueryRow(
      "SELECT expires_at > now() + interval '80 days' FROM ssl_certificates WHERE id = $1::uuid", due));
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->Bool(0));
  bool forced = false;
  for (const auto& argv : runner.Argvs())
    forced |= std::find(argv.begin(), argv.end(), "--force-renewal") != argv.end();
  EXPECT_TRUE(forced);
  EXPECT_FALSE(cert(later).attempted);
}

}  // namespace
