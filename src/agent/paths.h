#pragma once
// Every place on the host that the agent reads or writes, in one record.
// Each path is the host path behind one root prefix: "" on a real node, a
// temporary folder in tests, so that no test can reach the machine's own
// /etc, /home or /var. Programs are absolute paths of their own (Tools) and
// are never prefixed: tests replace the runner, not the programs.

#include <string>
#include <string_view>

namespace agent {

struct Paths {
  // Prepended to every host path below; no trailing slash ("" or "/tmp/x").
  std::string Root;

  // Root + hostPath (hostPath is absolute).
  std::string Host(std::string_view hostPath) const { return Root + std::string(hostPath); }

  // nginx.
  std::string NginxDir() const { return Host("/etc/nginx"); }
  std::string NginxConf() const { return Host("/etc/nginx/nginx.conf"); }
  // The package's include (traffic log format, stub_status listener,
  // catch-all server, the include of SitesDir).
  std::string NginxConfD() const { return Host("/etc/nginx/conf.d"); }
  std::string NginxPanelConf() const { return Host("/etc/nginx/conf.d/quelmarin.conf"); }
  // The panel's own vhost folder: one "<domain>.conf" per site; nothing else
  // of nginx's configuration is ever written by a job.
  std::string NginxSitesDir() const { return Host("/etc/nginx/quelmarin-sites"); }
  std::string NginxPidFile() const { return Host("/run/nginx.pid"); }
  // Folder of the ACME challenge files (root-owned, served for every site).
  std::string AcmeChallengeDir() const { return Host("/var/lib/quelmarin/acme"); }

  // PHP-FPM: "/etc/php/<version>/fpm/pool.d".
  std::string PhpDir() const { return Host("/etc/php"); }
  std::string PhpFpmPoolDir(std::string_view version) const {
    return Host("/etc/php/" + std::string(version) + "/fpm/pool.d");
  }
  std::string PhpFpmSocketDir() const { return Host("/run/php"); }

  // Hosting users.
  std::string HomeRoot() const { return Host("/home"); }
  std::string Home(std::string_view user) const { return Host("/home/" + std::string(user)); }
  // Read only: the account databases are changed through Tools, never here.
  std::string EtcPasswd() const { return Host("/etc/passwd"); }
  std::string EtcGroup() const { return Host("/etc/group"); }

  // Logs.
  std::string LogDir() const { return Host("/var/log"); }
  std::string AgentLogDir() const { return Host("/var/log/quelmarin"); }
  // Written by nginx in the agent's own format (see docs/agent-protocol.md).
  std::string TrafficLog() const { return Host("/var/log/quelmarin/traffic.log"); }

  // The panel's state.
  std::string StateDir() const { return Host("/var/lib/quelmarin"); }
  std::string UploadSpool() const { return Host("/var/lib/quelmarin/tmp/uploads"); }
  std::string BackupRoot() const { return Host("/var/lib/quelmarin/backups"); }
  // Homes and site trees moved aside (never deleted) go below this.
  std::string AsideDir() const { return Host("/var/lib/quelmarin/aside"); }
  std::string NginxBackupDir() const { return Host("/var/lib/quelmarin/nginx-backups"); }
  std::string SslDir() const { return Host("/etc/quelmarin/ssl"); }
  // certbot's own configuration, work and log folders (its account, its
  // copies of the certificates), apart from the files nginx reads.
  std::string CertbotDir() const { return Host("/var/lib/quelmarin/certbot"); }
  std::string SslDomainDir(std::string_view domain) const {
    return Host("/etc/quelmarin/ssl/" + std::string(domain));
  }
  std::string AgentConf() const { return Host("/etc/quelmarin/agent.conf"); }
  // MariaDB's local socket: root signs in over it by its uid (unix_socket).
  std::string MariadbSocket() const { return Host("/run/mysqld/mysqld.sock"); }

  // The kernel's view, read by the reports. Not behind Root: reading the
  // real /proc changes nothing, and tests may still point it at made-up files.
  std::string ProcDir = "/proc";
};

// The programs the agent starts: always absolute, never looked up on PATH.
struct Tools {
  std::string Useradd = "/usr/sbin/useradd";
  std::string Usermod = "/usr/sbin/usermod";
  std::string Userdel = "/usr/sbin/userdel";
  std::string Groupadd = "/usr/sbin/groupadd";
  std::string Groupdel = "/usr/sbin/groupdel";
  std::string Chpasswd = "/usr/sbin/chpasswd";
  std::string Nginx = "/usr/sbin/nginx";
  std::string Systemctl = "/usr/bin/systemctl";
  std::string Tar = "/usr/bin/tar";
  std::string Zip = "/usr/bin/zip";
  std::string Getent = "/usr/bin/getent";
  std::string Certbot = "/usr/bin/certbot";
  std::string Openssl = "/usr/bin/openssl";
  // Site databases and backups.
  std::string Mariadb = "/usr/bin/mariadb";
  std::string MariadbDump = "/usr/bin/mariadb-dump";
  std::string Zstd = "/usr/bin/zstd";
};

}  // namespace agent
