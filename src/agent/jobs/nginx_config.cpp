/*
 * Turns a checked site row into the text of its nginx server block and PHP-FPM pool, and hashes
 * the two texts together. The functions write no file and run no program: they append fixed text
 * and values to a string and return it. RenderVhost writes what holds for the whole server and
 * leaves the stack's own part to appendLocations. The socket given to RenderPhpPool has to be the
 * one in VhostOptions, or nginx would connect where no pool listens.
 */
#include "agent/jobs/nginx_config.h"

#include <fmt/format.h>

#include "core/encoding.h"

namespace agent::jobs {

namespace {

// The suspended case returns before the stack is looked at, so the block then names no docroot,
// PHP socket or upstream port.
void appendLocations(std::string& out, const VettedSite& vetted, const VhostOptions& opts) {
  if (!vetted.Active) {
    out += "    location / {\n        return 503;\n    }\n";
    return;
  }
  if (vetted.Stack == "static") {
    out += fmt::format("    root {};\n    index index.html index.htm;\n", vetted.Docroot);
    out += "    location / {\n        try_files $uri $uri/ =404;\n    }\n";
  } else if (vetted.Stack == "php") {
    out += fmt::format("    root {};\n    index index.php index.html index.htm;\n", vetted.Docroot);
    // A path that matches no file or folder goes to index.php with its query string:
    // /blog/post?x=1 becomes /index.php?x=1, which the .php location below then takes.
    out += "    location / {\n        try_files $uri $uri/ /index.php?$args;\n    }\n";
    out += "    location ~ \\.php$ {\n";
    // A .php address without a file behind it ends here with 404 and does not reach the pool.
    out += "        try_files $uri =404;\n";
    out += "        include fastcgi_params;\n";
    out += "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n";
    out += fmt::format("        fastcgi_pass unix:{};\n", opts.PHPSocket);
    out += "    }\n";
  } else {  // node, python, proxy
    out += "    location / {\n";
    out += fmt::format("        proxy_pass http://127.0.0.1:{};\n", vetted.NodePort);
    out += "        proxy_http_version 1.1;\n";
    out += "        proxy_set_header Host $host;\n";
    out += "        proxy_set_header X-Real-IP $remote_addr;\n";
    out += "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n";
    out += "        proxy_set_header X-Forwarded-Proto $scheme;\n";
    // An empty value makes nginx leave the Connection header out of the upstream request.
    out += "        proxy_set_header Connection \"\";\n";
    out += "    }\n";
  }
}

}  // namespace

std::string RenderVhost(const VettedSite& vetted, const VhostOptions& opts) {
  std::string out;
  out += fmt::format("# Site {} ({}), written by quelmarin-agent: changes here are overwritten.\n", vetted.ID,
                     vetted.Domain);
  out += "server {\n";
  out += "    listen 80;\n    listen [::]:80;\n";
  if (opts.TLS) out += "    listen 443 ssl;\n    listen [::]:443 ssl;\n";
  out += "    server_name";
  for (const auto& n : ServerNames(vetted)) out += " " + n;
  out += ";\n";
  if (opts.TLS) {
    out += fmt::format("    ssl_certificate {};\n    ssl_certificate_key {};\n", vetted.CertPath, vetted.KeyPath);
  }
  out += fmt::format("    access_log {}/access.log;\n", vetted.LogDir);
  // Two access_log lines on one level both apply: the traffic log is written besides the site's
  // own.
  if (!opts.TrafficLogPath.empty())
    out += fmt::format("    access_log {} {};\n", opts.TrafficLogPath, opts.TrafficLogFormat);
  out += fmt::format("    error_log {}/error.log;\n", vetted.LogDir);
  if (!opts.AcmeRoot.empty()) {
    // With ^~ this prefix wins over the .php regular expression, and being longer than "/" it also
    // wins over the 503 of a suspended site.
    out += "    location ^~ /.well-known/acme-challenge/ {\n";
    out += fmt::format("        root {};\n", opts.AcmeRoot);
    out += "        default_type text/plain;\n    }\n";
  }
  appendLocations(out, vetted, opts);
  out += "}\n";
  return out;
}

std::string PoolName(const VettedSite& vetted) { return "qm-" + vetted.ID; }

std::string RenderPhpPool(const VettedSite& vetted, std::string_view socket, std::string_view nginxUser) {
  std::string out;
  out += fmt::format("; Site {} ({}), written by quelmarin-agent: changes here are overwritten.\n", vetted.ID,
                     vetted.Domain);
  out += fmt::format("[{}]\n", PoolName(vetted));
  out += fmt::format("user = {}\ngroup = {}\n", vetted.Owner, vetted.Owner);
  out += fmt::format("listen = {}\n", socket);
  out += fmt::format("listen.owner = {}\nlisten.group = {}\nlisten.mode = 0660\n", nginxUser, nginxUser);
  out += "pm = ondemand\npm.max_children = 5\npm.process_idle_timeout = 30s\npm.max_requests = 500\n";
  out += fmt::format("chdir = {}\n", vetted.Docroot);
  // A php_admin_value cannot be changed by the site's scripts with ini_set.
  out += fmt::format("php_admin_value[open_basedir] = {}:/tmp\n", HomeOf(vetted.Owner));
  out += "php_admin_flag[log_errors] = on\n";
  out += "security.limit_extensions = .php\n";
  return out;
}

std::string ConfigHash(std::string_view vhost, std::string_view pool) {
  // Lengths first, so that moving bytes from one file to the other changes
  // the hash.
  std::string all = fmt::format("{}:{}:", vhost.size(), pool.size());
  // For example "ab" and "c" give "2:1:abc", while "a" and "bc" give "1:2:abc".
  all.append(vhost);
  all.append(pool);
  auto d = core::Sha256(all);
  return core::HexLower(d);
}

}  // namespace agent::jobs
