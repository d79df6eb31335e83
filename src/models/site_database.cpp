/*
 * Reads the databases, accounts and grants of a site from their rows and writes them, with the
 * connection hints, as JSON. Each reader takes its columns in the order of its own list and gives
 * back either a whole record or the error from Done. The summary is written by calling the other
 * ToJson overloads on its parts, so a change to the JSON of one record also shows in the summary.
 */
#include "models/site_database.h"

#include <boost/json.hpp>

#include "models/json_helpers.h"

namespace models {

core::Result<SiteDatabase> ReadSiteDatabase(const db::Row& row, int first) {
  db::RecordReader r(row, SiteDatabaseColumns::kCount, first);
  SiteDatabase d;
  d.ID = r.String();
  d.SiteID = r.String();
  d.Name = r.String();
  d.Engine = r.String();
  d.Charset = r.String();
  d.Collation = r.String();
  d.Status = r.String();
  d.ErrorMessage = r.OptString();
  d.CreatedAt = r.Time();
  d.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return d;
}

core::Result<SiteDatabaseUser> ReadSiteDatabaseUser(const db::Row& row, int first) {
  db::RecordReader r(row, SiteDatabaseUserColumns::kCount, first);
  SiteDatabaseUser u;
  u.ID = r.String();
  u.SiteID = r.String();
  u.Username = r.String();
  u.Host = r.String();
  u.Status = r.String();
  u.ErrorMessage = r.OptString();
  u.PasswordUpdatedAt = r.OptTime();
  u.CreatedAt = r.Time();
  u.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return u;
}

// The row must come from the joined statement: DatabaseName, Username and Host are read between
// the grant's ids and its own privileges, and a different select order would put one text into
// another's field without a type error.
core::Result<SiteDatabaseGrant> ReadSiteDatabaseGrant(const db::Row& row, int first) {
  db::RecordReader r(row, SiteDatabaseGrantColumns::kCount, first);
  SiteDatabaseGrant g;
  g.ID = r.String();
  g.SiteID = r.String();
  g.DatabaseID = r.String();
  g.UserID = r.String();
  g.DatabaseName = r.String();
  g.Username = r.String();
  g.Host = r.String();
  g.Privileges = r.TextArray();
  g.Status = r.String();
  g.ErrorMessage = r.OptString();
  g.CreatedAt = r.Time();
  g.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return g;
}

namespace {

// An empty vector gives [], so the keys filled from here hold an array even when there is nothing
// to list.
boost::json::array stringArray(const std::vector<std::string>& v) {
  boost::json::array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return a;
}

}  // namespace

boost::json::object ToJson(const SiteDatabase& d) {
  boost::json::object o;
  o["id"] = d.ID;
  o["site_id"] = d.SiteID;
  o["name"] = d.Name;
  o["engine"] = d.Engine;
  o["charset"] = d.Charset;
  o["collation"] = d.Collation;
  o["status"] = d.Status;
  if (d.ErrorMessage) o["error_message"] = *d.ErrorMessage;
  o["created_at"] = TimeJson(d.CreatedAt);
  o["updated_at"] = TimeJson(d.UpdatedAt);
  return o;
}

// A user without an error and without a recorded password change has seven keys; the two optional
// ones appear only when set.
boost::json::object ToJson(const SiteDatabaseUser& u) {
  boost::json::object o;
  o["id"] = u.ID;
  o["site_id"] = u.SiteID;
  o["username"] = u.Username;
  o["host"] = u.Host;
  o["status"] = u.Status;
  if (u.ErrorMessage) o["error_message"] = *u.ErrorMessage;
  if (u.PasswordUpdatedAt) o["password_updated_at"] = TimeJson(*u.PasswordUpdatedAt);
  o["created_at"] = TimeJson(u.CreatedAt);
  o["updated_at"] = TimeJson(u.UpdatedAt);
  return o;
}

boost::json::object ToJson(const SiteDatabaseGrant& g) {
  boost::json::object o;
  o["id"] = g.ID;
  o["site_id"] = g.SiteID;
  o["database_id"] = g.DatabaseID;
  o["user_id"] = g.UserID;
  o["database_name"] = g.DatabaseName;
  o["username"] = g.Username;
  o["host"] = g.Host;
  o["privileges"] = stringArray(g.Privileges);
  o["status"] = g.Status;
  if (g.ErrorMessage) o["error_message"] = *g.ErrorMessage;
  o["created_at"] = TimeJson(g.CreatedAt);
  o["updated_at"] = TimeJson(g.UpdatedAt);
  return o;
}

// Writes the hints as they stand in the struct. One that was only default-constructed gives port
// 3306 and engine "mysql", but an empty host and two empty arrays.
boost::json::object ToJson(const DatabaseConnection& c) {
  boost::json::object o;
  o["host"] = c.Host;
  o["port"] = c.Port;
  o["engine"] = c.Engine;
  o["adminer_url"] = c.AdminerURL;
  o["phpmyadmin_url"] = c.PhpMyAdminURL;
  o["database_names"] = stringArray(c.DatabaseNames);
  o["database_users"] = stringArray(c.DatabaseUsers);
  return o;
}

// The names inside connection_info are not worked out from Databases and Users here, so whoever
// fills the summary must keep them in step: a database "shop" is in database_names only if it was
// also put into ConnectionInfo.DatabaseNames.
boost::json::object ToJson(const SiteDatabaseSummary& s) {
  boost::json::object o;
  boost::json::array dbs, users, grants;
  for (const auto& d : s.Databases) dbs.push_back(ToJson(d));
  for (const auto& u : s.Users) users.push_back(ToJson(u));
  for (const auto& g : s.Grants) grants.push_back(ToJson(g));
  // Moved to avoid copying the arrays; they must not be used after this.
  o["databases"] = std::move(dbs);
  o["users"] = std::move(users);
  o["grants"] = std::move(grants);
  o["connection_info"] = ToJson(s.ConnectionInfo);
  return o;
}

}  // namespace models
