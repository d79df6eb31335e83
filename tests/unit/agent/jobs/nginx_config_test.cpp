/*
 * Compares rendered nginx vhosts and PHP pools byte for byte with expected text, so a changed
 * space or a changed order of lines fails. vetted() passes a fixed row through CheckSiteRow and
 * opts() supplies the machine's paths; RenderVhost turns the two into text. golden() puts a
 * stack's own body between the parts that all vhosts here share. The last test covers the hash
 * taken over a pair of files.
 */
#include "agent/jobs/nginx_config.h"

#include <gtest/gtest.h>

namespace {

using namespace agent::jobs;

// One row serves every stack, so the PHP version and the port are set even where a stack does not
// use them. Its id, domain, alias and paths recur in the expected texts below and have to change
// together with them.
VettedSite vetted(std::string stack) {
  SiteRow r;
  r.ID = "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d";
  r.Domain = "example.com";
  r.OwnerSystemUsername = "alice";
  r.Stack = std::move(stack);
  r.PHPVersion = "8.2";
  r.NodePort = 3000;
  r.Docroot = "/home/alice/sites/example.com/public_html";
  r.LogDir = "/home/alice/sites/example.com/logs";
  r.Aliases = {"www.example.com"};
  r.IsActive = true;
  auto s = CheckSiteRow(r);
  EXPECT_TRUE(s) << s.error().text;
  return *s;
}

// Leaves the PHP socket and TLS at their defaults; tests that need them set them on their copy.
VhostOptions opts() {
  VhostOptions o;
  o.AcmeRoot = "/var/lib/quelmarin/acme";
  o.TrafficLogPath = "/var/log/quelmarin/traffic.log";
  o.TrafficLogFormat = "quelmarin_traffic";
  return o;
}

// Stops after the plain HTTP listeners because golden() adds the TLS ones at exactly this point.
constexpr std::string_view kHead =
    "# Site 0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d (example.com), written by quelmarin-agent: changes here are "
    "overwritten.\n"
    "server {\n"
    "    listen 80;\n"
    "    listen [::]:80;\n";
constexpr std::string_view kNamesAndLogs =
    "    server_name example.com www.example.com;\n"
    "    access_log /home/alice/sites/example.com/logs/access.log;\n"
    "    access_log /var/log/quelmarin/traffic.log quelmarin_traffic;\n"
    "    error_log /home/alice/sites/example.com/logs/error.log;\n"
    "    location ^~ /.well-known/acme-challenge/ {\n"
    "        root /var/lib/quelmarin/acme;\n"
    "        default_type text/plain;\n"
    "    }\n";

// Builds the whole expected vhost: head, TLS listeners if wanted, names and logs, the stack's
// body, closing brace.
std::string golden(std::string_view body, bool tls = false) {
  std::string g(kHead);
  if (tls) g += "    listen 443 ssl;\n    listen [::]:443 ssl;\n";
  std::string names(kNamesAndLogs);
  if (tls) {
    // The position just after the first line break, so the certificate lines land between
    // server_name and the first access_log.
    size_t end = names.find('\n') + 1;
    names.insert(end,
                 "    ssl_certificate /etc/quelmarin/ssl/example.com/fullchain.pem;\n"
                 "    ssl_certificate_key /etc/quelmarin/ssl/example.com/privkey.pem;\n");
  }
  g += names;
  g += body;
  g += "}\n";
  return g;
}

TEST(NginxConfig, EachStackRendersItsGoldenVhost) {
  EXPECT_EQ(RenderVhost(vetted("static"), opts()),
            golden("    root /home/alice/sites/example.com/public_html;\n"
                   "    index index.html index.htm;\n"
                   "    location / {\n"
                   "        try_files $uri $uri/ =404;\n"
                   "    }\n"));
  VhostOptions php = opts();
  // The socket path comes from the options, not from the site, and appears again in fastcgi_pass.
  php.PHPSocket = "/run/php/qm-0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d.sock";
  // In the expected PHP location, try_files answers 404 for a script that does not exist, so such
  // a request does not reach PHP.
  EXPECT_EQ(RenderVhost(vetted("php"), php),
            golden("    root /home/alice/sites/example.com/public_html;\n"
                   "    index index.php index.html index.htm;\n"
                   "    location / {\n"
                   "        try_files $uri $uri/ /index.php?$args;\n"
                   "    }\n"
                   "    location ~ \\.php$ {\n"
                   "        try_files $uri =404;\n"
                   "        include fastcgi_params;\n"
                   "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                   "        fastcgi_pass unix:/run/php/qm-0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d.sock;\n"
                   "    }\n"));
  std::string proxied =
      "    location / {\n"
      "        proxy_pass http://127.0.0.1:3000;\n"
      "        proxy_http_version 1.1;\n"
      "        proxy_set_header Host $host;\n"
      "        proxy_set_header X-Real-IP $remote_addr;\n"
      "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "        proxy_set_header X-Forwarded-Proto $scheme;\n"
      "        proxy_set_header Connection \"\";\n"
      "    }\n";
  // The three stacks differ in name only: each is proxied to the row's NodePort on the local
  // address, here 3000.
  for (const char* stack : {"node", "python", "proxy"}) EXPECT_EQ(RenderVhost(vetted(stack), opts()), golden(proxied)) << stack;
}

TEST(NginxConfig, SuspendedSitesAnswer503AndTlsAddsTheFixedFiles) {
  for (const char* stack : {"static", "php", "proxy"}) {
    VettedSite s = vetted(stack);
    // Switched off after vetting. The 503 body replaces the stack's whole body, so PHP needs no
    // socket here, while names, logs and the ACME location stay. That location is the more
    // specific one, so certificate challenges are still answered.
    s.Active = false;
    EXPECT_EQ(RenderVhost(s, opts()), golden("    location / {\n        return 503;\n    }\n")) << stack;
  }
  VettedSite s = vetted("static");
  // The site's wish alone is not enough: o.TLS has to be set too before port 443 appears. The two
  // paths must equal the ones written out in golden().
  s.WantsTLS = true;
  s.CertPath = "/etc/quelmarin/ssl/example.com/fullchain.pem";
  s.KeyPath = "/etc/quelmarin/ssl/example.com/privkey.pem";
  VhostOptions o = opts();
  // Files that are missing or do not match keep the site on plain HTTP.
  EXPECT_EQ(RenderVhost(s, o).find("443"), std::string::npos);
  o.TLS = true;
  EXPECT_EQ(RenderVhost(s, o), golden("    root /home/alice/sites/example.com/public_html;\n"
                                      "    index index.html index.htm;\n"
                                      "    location / {\n"
                                      "        try_files $uri $uri/ =404;\n"
                                      "    }\n",
                                      true));
}

TEST(NginxConfig, PoolRunsAsTheOwnerConfinedToTheHome) {
  // The socket path is used just as it is passed in. PHP runs as alice, but the socket belongs to
  // www-data with mode 0660 so that the web server can connect. Scripts may open files only under
  // her home and /tmp.
  std::string pool = RenderPhpPool(vetted("php"), "/run/php/qm-x.sock", "www-data");
  EXPECT_EQ(pool,
            "; Site 0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d (example.com), written by quelmarin-agent: changes here "
            "are overwritten.\n"
            "[qm-0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d]\n"
            "user = alice\n"
            "group = alice\n"
            "listen = /run/php/qm-x.sock\n"
            "listen.owner = www-data\n"
            "listen.group = www-data\n"
            "listen.mode = 0660\n"
            "pm = ondemand\n"
            "pm.max_children = 5\n"
            "pm.process_idle_timeout = 30s\n"
            "pm.max_requests = 500\n"
            "chdir = /home/alice/sites/example.com/public_html\n"
            "php_admin_value[open_basedir] = /home/alice:/tmp\n"
            "php_admin_flag[log_errors] = on\n"
            "security.limit_extensions = .php\n");
}

// The result is 64 characters, a 256-bit hash in hex. Simply joining the files would not do: "ab"
// with "c" and "a" with "bc" both give "abc", so the border between them must count as well.
TEST(NginxConfig, HashFollowsEveryByteOfEitherFile) {
  std::string a = ConfigHash("server {}\n", "");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a, ConfigHash("server {}\n", ""));
  EXPECT_NE(a, ConfigHash("server {} \n", ""));
  // Bytes moved from one file to the other are a different configuration.
  EXPECT_NE(ConfigHash("ab", "c"), ConfigHash("a", "bc"));
}

}  // namespace
