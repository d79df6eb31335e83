#pragma once
// The MySQL databases, accounts and grants that a site asks the node agent to
// keep, and the list answer that gathers them with connection hints.

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"
#include "db/rows.h"

namespace models {

struct SiteDatabase {
  std::string ID;
  std::string SiteID;
  std::string Name;
  std::string Engine;
  std::string Charset;
  std::string Collation;  // column db_collation
  std::string Status;
  std::optional<std::string> ErrorMessage;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct SiteDatabaseUser {
  std::string ID;
  std::string SiteID;
  std::string Username;
  std::string Host;
  std::string Status;
  std::optional<std::string> ErrorMessage;
  std::optional<core::Time> PasswordUpdatedAt;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

struct SiteDatabaseGrant {
  std::string ID;
  std::string SiteID;
  std::string DatabaseID;
  std::string UserID;
  std::string DatabaseName;  // from the database row
  std::string Username;      // from the user row
  std::string Host;          // from the user row
  std::vector<std::string> Privileges;
  std::string Status;
  std::optional<std::string> ErrorMessage;
  core::Time CreatedAt;
  core::Time UpdatedAt;
};

// Fixed hints for the front end, plus the names of the listed rows.
struct DatabaseConnection {
  std::string Host;
  int64_t Port = 3306;
  std::string Engine = "mysql";
  std::string AdminerURL = "/adminer";
  std::string PhpMyAdminURL = "/_tools/phpmyadmin/";
  std::vector<std::string> DatabaseNames;
  std::vector<std::string> DatabaseUsers;  // "username@host"
};

struct SiteDatabaseSummary {
  std::vector<SiteDatabase> Databases;
  std::vector<SiteDatabaseUser> Users;
  std::vector<SiteDatabaseGrant> Grants;
  DatabaseConnection ConnectionInfo;
};

// Request bodies. "Required" keys must be present and not empty.
struct CreateSiteDatabaseRequest {
  std::string Name;  // required
  std::string Charset;
  std::string Collation;
};

struct CreateSiteDatabaseUserRequest {
  std::string Username;  // required
  std::string Password;  // required; never stored, logged or answered
  std::string Host;
};

struct SetSiteDatabaseUserPasswordRequest {
  std::string Password;  // required
};

struct AssignSiteDatabaseUserRequest {
  std::string DatabaseID;  // required
  std::string UserID;      // required
  std::vector<std::string> Privileges;
};

// Column lists in the order the readers take them. The grant list reads
// from site_database_grants g joined with site_databases d and
// site_database_users u.
struct SiteDatabaseColumns {
  static constexpr std::string_view kList =
      "id::text, site_id::text, name, engine, charset, db_collation, status, error_message, created_at, "
      "updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
struct SiteDatabaseUserColumns {
  static constexpr std::string_view kList =
      "id::text, site_id::text, username, host, status, error_message, password_updated_at, created_at, "
      "updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
struct SiteDatabaseGrantColumns {
  static constexpr std::string_view kList =
      "g.id::text, g.site_id::text, g.database_id::text, g.user_id::text, d.name, u.username, u.host, "
      "g.privileges, g.status, g.error_message, g.created_at, g.updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};

core::Result<SiteDatabase> ReadSiteDatabase(const db::Row& row, int first = 0);
core::Result<SiteDatabaseUser> ReadSiteDatabaseUser(const db::Row& row, int first = 0);
core::Result<SiteDatabaseGrant> ReadSiteDatabaseGrant(const db::Row& row, int first = 0);

// Keys in field order; a null error_message or password_updated_at is left out.
template <class W>
void WriteJson(W& w, const SiteDatabase& d);
boost::json::object ToJson(const SiteDatabase& d);
template <class W>
void WriteJson(W& w, const SiteDatabaseUser& u);
boost::json::object ToJson(const SiteDatabaseUser& u);
template <class W>
void WriteJson(W& w, const SiteDatabaseGrant& g);
boost::json::object ToJson(const SiteDatabaseGrant& g);
template <class W>
void WriteJson(W& w, const DatabaseConnection& c);
boost::json::object ToJson(const DatabaseConnection& c);
// Empty lists are written as [], never null.
template <class W>
void WriteJson(W& w, const SiteDatabaseSummary& s);
boost::json::object ToJson(const SiteDatabaseSummary& s);

}  // namespace models
