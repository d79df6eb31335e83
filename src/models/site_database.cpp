/*
 * Maps the rows of a site's databases, database accounts and grants to records, and writes those
 * records, the connection hints and the summary that gathers them as JSON. Each reader follows its
 * own column list by position and returns its record only once Done has passed. The writers leave
 * out optional values that are unset. The three row types are independent here: the summary is
 * filled by its caller, and nothing checks that a grant refers to a listed database or user.
 */
#include "models/site_database.h"

#include <boost/json.hpp>

#include "core/json_writer.h"

namespace models {

core::Result<SiteDatabase> ReadSiteDatabase(const db::Row& row, int first) {
  db::RecordReader r(row, SiteDatabaseColumns::kCount, first);
  SiteDatabase d;
  d.ID = r.String();
  d.SiteID = r.String();
  d.Name = r.String();
  d.Engine = r.String();
  d.Charset = r.String();
  // The column is called db_collation in the table, while the field and the JSON key say
  // collation; a rename has to follow all three.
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
  // Optional, unlike the two timestamps after it, so a NULL here is a valid row and the JSON then
  // has no password_updated_at.
  u.PasswordUpdatedAt = r.OptTime();
  u.CreatedAt = r.Time();
  u.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return u;
}

core::Result<SiteDatabaseGrant> ReadSiteDatabaseGrant(const db::Row& row, int first) {
  db::RecordReader r(row, SiteDatabaseGrantColumns::kCount, first);
  SiteDatabaseGrant g;
  g.ID = r.String();
  g.SiteID = r.String();
  g.DatabaseID = r.String();
  g.UserID = r.String();
  // Columns 5 to 7 come from the joined database and user rows, not from the grant. All seven
  // columns up to here are read as text, so a changed order in the list would put names into the
  // wrong fields without a type mismatch.
  g.DatabaseName = r.String();
  g.Username = r.String();
  g.Host = r.String();
  // A list of texts with no optional around it, so the record cannot tell a NULL from an empty
  // list.
  g.Privileges = r.TextArray();
  g.Status = r.String();
  g.ErrorMessage = r.OptString();
  g.CreatedAt = r.Time();
  g.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return g;
}

template <class W>
void WriteJson(W& w, const SiteDatabase& d) {
  w.BeginObject();
  w.Field("id", d.ID);
  w.Field("site_id", d.SiteID);
  w.Field("name", d.Name);
  w.Field("engine", d.Engine);
  w.Field("charset", d.Charset);
  w.Field("collation", d.Collation);
  w.Field("status", d.Status);
  if (d.ErrorMessage) w.Field("error_message", *d.ErrorMessage);
  w.Field("created_at", d.CreatedAt);
  w.Field("updated_at", d.UpdatedAt);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteDatabaseUser& u) {
  w.BeginObject();
  w.Field("id", u.ID);
  w.Field("site_id", u.SiteID);
  w.Field("username", u.Username);
  w.Field("host", u.Host);
  w.Field("status", u.Status);
  if (u.ErrorMessage) w.Field("error_message", *u.ErrorMessage);
  if (u.PasswordUpdatedAt) w.Field("password_updated_at", *u.PasswordUpdatedAt);
  w.Field("created_at", u.CreatedAt);
  w.Field("updated_at", u.UpdatedAt);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteDatabaseGrant& g) {
  w.BeginObject();
  w.Field("id", g.ID);
  w.Field("site_id", g.SiteID);
  w.Field("database_id", g.DatabaseID);
  // This is the ID of the database account that holds the grant, not of the panel user who owns
  // the site.
  w.Field("user_id", g.UserID);
  w.Field("database_name", g.DatabaseName);
  w.Field("username", g.Username);
  w.Field("host", g.Host);
  w.Field("privileges", g.Privileges);
  w.Field("status", g.Status);
  if (g.ErrorMessage) w.Field("error_message", *g.ErrorMessage);
  w.Field("created_at", g.CreatedAt);
  w.Field("updated_at", g.UpdatedAt);
  w.EndObject();
}

// Writes all seven keys unconditionally. Port, engine and the two tool paths have defaults in the
// struct, so an untouched record still gives port 3306 and engine mysql, but Host has none and
// stays empty until the caller sets it.
template <class W>
void WriteJson(W& w, const DatabaseConnection& c) {
  w.BeginObject();
  w.Field("host", c.Host);
  w.Field("port", c.Port);
  w.Field("engine", c.Engine);
  w.Field("adminer_url", c.AdminerURL);
  w.Field("phpmyadmin_url", c.PhpMyAdminURL);
  w.Field("database_names", c.DatabaseNames);
  w.Field("database_users", c.DatabaseUsers);
  w.EndObject();
}

template <class W>
void WriteJson(W& w, const SiteDatabaseSummary& s) {
  w.BeginObject();
  // The lists and the nested record go to Field whole, so their keys are not repeated here and a
  // new key belongs in the record's own WriteJson.
  w.Field("databases", s.Databases);
  w.Field("users", s.Users);
  w.Field("grants", s.Grants);
  w.Field("connection_info", s.ConnectionInfo);
  w.EndObject();
}

// Keep a line here for each record type with a WriteJson above; the template bodies are not
// visible to code that includes only the header.
QM_JSON_RECORD(SiteDatabase)
QM_JSON_RECORD(SiteDatabaseUser)
QM_JSON_RECORD(SiteDatabaseGrant)
QM_JSON_RECORD(DatabaseConnection)
QM_JSON_RECORD(SiteDatabaseSummary)

}  // namespace models
