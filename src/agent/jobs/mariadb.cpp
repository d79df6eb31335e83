/*
 * Builds the SQL scripts that create, change, drop and inspect MariaDB databases and accounts, and
 * the commands that run them through the command-line client. Each script starts with the same
 * preamble, puts its values into session variables as hex, and then runs statements that use those
 * variables. A table of the panel's own records which objects it made, and the facts scripts
 * report that record beside what the server really holds. Callers are expected to check names,
 * hosts and privileges with the functions here first, since some of them enter the SQL text
 * itself.
 */
#include "agent/jobs/mariadb.h"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/encoding.h"
#include "core/log.h"
#include "core/text.h"
#include "services/mysql_rules.h"

namespace agent::jobs {

namespace {

// A known mode: without NO_BACKSLASH_ESCAPES, so that the backslashes
// QUOTE() writes escape what they should.
constexpr std::string_view kPreamble =
    "SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION';\n"
    "CREATE DATABASE IF NOT EXISTS `quelmarin_panel` CHARACTER SET utf8mb4 COLLATE utf8mb4_bin;\n"
    "CREATE TABLE IF NOT EXISTS `quelmarin_panel`.`objects` (\n"
    "  kind VARCHAR(16) NOT NULL, name VARCHAR(64) NOT NULL, host VARCHAR(255) NOT NULL DEFAULT '',\n"
    "  row_id CHAR(36) NOT NULL, created_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,\n"
    "  PRIMARY KEY (kind, name, host)) ENGINE=InnoDB CHARACTER SET utf8mb4 COLLATE utf8mb4_bin\n"
    "  COMMENT 'objects quelmarin-agent made: it drops or changes no other';\n";

// `SET @qm_<var> = <value as utf8mb4 text>;`
std::string setVar(std::string_view var, std::string_view value) {
  // Hex digits cannot end the literal, so any byte in the value is harmless to the statement. The
  // variable name goes in as it is and must be a constant of this code. setVar("name", "ab") gives
  // SET @qm_name = CONVERT(X'6162' USING utf8mb4);
  return fmt::format("SET @qm_{} = CONVERT({} USING utf8mb4);\n", var, HexLiteral(value));
}

// One piece of a statement built by the server: our own text (sent as a
// hex literal) or a variable the server quotes as a string literal.
struct Piece {
  // True makes the server wrap the variable's value in QUOTE(); false inserts the text as it
  // stands, so such text must already be valid SQL.
  bool quoted;
  std::string text;  // the text, or the variable's name
};
Piece text(std::string t) { return {false, std::move(t)}; }
// Takes the variable's name without the @qm_ prefix, and that variable must have been set earlier
// in the same script.
Piece literal(std::string var) { return {true, std::move(var)}; }

// Account statements take no variables for user, host or password, so the server joins the pieces
// into one string and prepares that. DROP USER for anna at localhost becomes CONCAT of the hex
// text, QUOTE(@qm_user), the hex "@" and QUOTE(@qm_host). @qm_sql is emptied at the end because it
// may contain a password.
std::string prepared(const std::vector<Piece>& pieces) {
  std::string concat;
  for (const auto& p : pieces) {
    if (!concat.empty()) concat += ", ";
    concat += p.quoted ? fmt::format("QUOTE(@qm_{})", p.text)
                       : fmt::format("CONVERT({} USING utf8mb4)", HexLiteral(p.text));
  }
  return fmt::format(
      "SET @qm_sql = CONCAT({});\nPREPARE qm_stmt FROM @qm_sql;\nEXECUTE qm_stmt;\nDEALLOCATE PREPARE qm_stmt;\n"
      "SET @qm_sql = NULL;\n",
      concat);
}

// 'user'@'host', quoted by the server.
std::vector<Piece> account() { return {literal("user"), text("@"), literal("host")}; }

std::vector<Piece> join(std::vector<Piece> a, const std::vector<Piece>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string accountVars(std::string_view username, std::string_view host) {
  return setVar("user", username) + setVar("host", host);
}

// Needs @qm_name and @qm_mhost set before it. An object already recorded keeps its created_at and
// gets the new row id, so a repeated job does not fail on the duplicate key. The kind is placed in
// the text unescaped and must be a constant.
std::string mark(std::string_view kind, std::string_view rowID) {
  return fmt::format(
      "SET @qm_row = CONVERT({} USING utf8mb4);\n"
      "INSERT INTO `quelmarin_panel`.`objects` (kind, name, host, row_id) VALUES ('{}', @qm_name, @qm_mhost, "
      "@qm_row) ON DUPLICATE KEY UPDATE row_id = VALUES(row_id);\n",
      HexLiteral(rowID), kind);
}

// Uses the same two variables as mark and the full key, so just one record can go; a record that
// is already gone is no error.
std::string unmark(std::string_view kind) {
  return fmt::format(
      "DELETE FROM `quelmarin_panel`.`objects` WHERE kind = '{}' AND name = @qm_name AND host = @qm_mhost;\n",
      kind);
}

// The one line of tab-separated integers a facts script prints.
core::Result<std::vector<int64_t>> parseCounts(std::string_view output, size_t n) {
  std::string_view line = core::TrimSpace(output);
  // Takes the last line, so text printed before the answer is skipped: "note", a newline and "1",
  // tab, "0" is read as {1, 0}.
  if (size_t nl = line.rfind('\n'); nl != std::string_view::npos) line = line.substr(nl + 1);
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t tab = line.find('\t', at);
    // The final field has no tab after it and runs to the end of the line.
    parts.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  std::vector<int64_t> out;
  for (auto part : parts) {
    int64_t v = 0;
    auto t = core::TrimSpace(part);
    // An empty field is an error and not a zero, so blank output cannot pass for "does not exist".
    if (t.empty()) return core::Fail("unexpected answer from mariadb: " + logx::Escaped(output));
    for (char c : t) {
      // A sign, a letter or the word NULL fails here; counts are plain digits.
      if (c < '0' || c > '9') return core::Fail("unexpected answer from mariadb: " + logx::Escaped(output));
      v = v * 10 + (c - '0');
    }
    out.push_back(v);
  }
  // Too few or too many fields mean the output is not from the expected query.
  if (out.size() != n) return core::Fail("unexpected answer from mariadb: " + logx::Escaped(output));
  return out;
}

}  // namespace

// A backtick inside the name is doubled, which is how the server reads it as part of the name and
// not as its end.
std::string QuoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// "ab" gives X'6162' and an empty value gives X''. The result is a binary string, which is why its
// users wrap it in CONVERT to utf8mb4.
std::string HexLiteral(std::string_view value) {
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  return "X'" + core::HexLower(bytes) + "'";
}

// The character check comes first, and its message escapes the name because it may hold anything.
// After it the name is known to be plain, so the second message prints it directly. The panel's
// own schema is matched without regard to case.
core::Status CheckDatabaseName(std::string_view field, std::string_view name) {
  if (!services::IsMySQLName(name))
    return core::Fail(fmt::format("{} \"{}\" is not 1 to 64 letters, digits or underscores", field,
                                  logx::Escaped(name)));
  if (services::IsReservedMySQLName(name) || core::EqualFoldASCII(name, kPanelSchema))
    return core::Fail(fmt::format("{} \"{}\" is one of MariaDB's or the panel's own", field, name));
  return {};
}

// The username follows the same rule as a database name, including the reserved ones.
core::Status CheckAccount(std::string_view username, std::string_view host) {
  if (auto st = CheckDatabaseName("username", username); !st) return st;
  if (!services::IsMySQLHost(host))
    return core::Fail(fmt::format("host \"{}\" may only hold letters, digits, '.', '-', '%', '_' and ':'",
                                  logx::Escaped(host)));
  return {};
}

// The result enters a GRANT statement unquoted, so validation has to come before anything else is
// done with the list. Names are trimmed and put in upper case before duplicates are dropped:
// {"select", "SELECT"} gives {"SELECT"}. An empty list is refused.
core::Result<std::vector<std::string>> GrantPrivileges(const std::vector<std::string>& privileges) {
  if (privileges.empty()) return core::Fail("privileges: none given");
  if (auto st = services::ValidateGrantPrivileges(privileges); !st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (const auto& p : privileges) {
    std::string up(core::TrimSpace(p));
    for (auto& ch : up)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (up == "ALL") up = "ALL PRIVILEGES";
    if (std::find(out.begin(), out.end(), up) == out.end()) out.push_back(up);
  }
  return out;
}

// Prints three counts in the order ParseDatabaseFacts reads them: the database exists, the panel
// recorded it, and the collation belongs to the character set. BINARY makes the schema name match
// exactly, letter case included.
SqlScript DatabaseFactsScript(std::string_view name, std::string_view charset, std::string_view collation) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + setVar("name", name) + setVar("cs", charset) + setVar("co", collation) +
          "SELECT (SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE BINARY SCHEMA_NAME = BINARY @qm_name), "
          "(SELECT COUNT(*) FROM `quelmarin_panel`.`objects` WHERE kind = 'database' AND name = @qm_name), "
          "(SELECT COUNT(*) FROM information_schema.COLLATIONS WHERE COLLATION_NAME = @qm_co AND "
          "CHARACTER_SET_NAME = @qm_cs);\n";
  return s;
}

// The username and host are set twice, as the account's parts and as the key of the record,
// because the shared pieces of SQL use different variable names for each.
SqlScript AccountFactsScript(std::string_view username, std::string_view host) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + accountVars(username, host) + setVar("name", username) +
          setVar("mhost", host) +
          "SELECT (SELECT COUNT(*) FROM mysql.user WHERE BINARY User = BINARY @qm_user AND Host = @qm_host), "
          "(SELECT COUNT(*) FROM `quelmarin_panel`.`objects` WHERE kind = 'user' AND name = @qm_name AND "
          "host = @qm_mhost);\n";
  return s;
}

// The positions follow the SELECT in DatabaseFactsScript; a column added or moved there must be
// changed here too.
core::Result<DatabaseFacts> ParseDatabaseFacts(std::string_view output) {
  auto c = parseCounts(output, 3);
  if (!c) return std::unexpected(c.error());
  return DatabaseFacts{(*c)[0] > 0, (*c)[1] > 0, (*c)[2] > 0};
}

// Here the first count is the account on the server and the second is the panel's record of it.
core::Result<AccountFacts> ParseAccountFacts(std::string_view output) {
  auto c = parseCounts(output, 2);
  if (!c) return std::unexpected(c.error());
  return AccountFacts{(*c)[0] > 0, (*c)[1] > 0};
}

// The record is written before the database is made. If the run breaks off between the two, a
// record without a database is left; the other order could leave a database that looks like
// someone else's. CREATE DATABASE has no IF NOT EXISTS, so one that is already there makes the
// script fail. The host part of the key is empty for databases.
SqlScript CreateDatabaseScript(std::string_view name, std::string_view charset, std::string_view collation,
                               std::string_view rowID) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + setVar("name", name) + setVar("mhost", "") + mark("database", rowID) +
          fmt::format("CREATE DATABASE {} CHARACTER SET {} COLLATE {};\n", QuoteIdentifier(name),
                      QuoteIdentifier(charset), QuoteIdentifier(collation));
  return s;
}

// The database goes first and its record last: when the drop fails, the client stops there and the
// record still shows the database as the panel's. IF EXISTS lets a repeat reach the removal of the
// record.
SqlScript DropDatabaseScript(std::string_view name) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + setVar("name", name) + setVar("mhost", "") +
          fmt::format("DROP DATABASE IF EXISTS {};\n", QuoteIdentifier(name)) + unmark("database");
  return s;
}

SqlScript UnmarkScript(std::string_view kind, std::string_view name, std::string_view host) {
  SqlScript s;
  // The kind is mapped to one of two constants, so the caller's text never enters the SQL;
  // anything but "user" means a database.
  s.Sql = std::string(kPreamble) + setVar("name", name) + setVar("mhost", host) +
          unmark(kind == "user" ? "user" : "database");
  return s;
}

// As with databases, the record comes before the account. The password reaches the statement
// through QUOTE, and its variable is cleared once the account is made.
SqlScript CreateUserScript(std::string_view username, std::string_view host, std::string_view password,
                           std::string_view rowID) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + accountVars(username, host) + setVar("name", username) +
          setVar("mhost", host) + setVar("password", password) + mark("user", rowID) +
          prepared(join(join({text("CREATE USER ")}, account()),
                        {text(" IDENTIFIED BY "), literal("password")})) +
          "SET @qm_password = NULL;\n";
  s.Secrets = {std::string(password), HexLiteral(password).substr(2)};
  return s;
}

// The record is left alone, as the account stays the same one. ALTER USER without IF EXISTS fails
// when the account is missing.
SqlScript SetPasswordScript(std::string_view username, std::string_view host, std::string_view password) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + accountVars(username, host) + setVar("password", password) +
          prepared(join(join({text("ALTER USER ")}, account()), {text(" IDENTIFIED BY "), literal("password")})) +
          "SET @qm_password = NULL;\n";
  s.Secrets = {std::string(password), HexLiteral(password).substr(2)};
  return s;
}

// The account is dropped before its record, so a failed drop leaves the record for another try.
SqlScript DropUserScript(std::string_view username, std::string_view host) {
  SqlScript s;
  s.Sql = std::string(kPreamble) + accountVars(username, host) + setVar("name", username) +
          setVar("mhost", host) + prepared(join({text("DROP USER IF EXISTS ")}, account())) + unmark("user");
  return s;
}

// Replaces what the account holds on the database instead of adding to it: after {"SELECT",
// "INSERT"} it has those two, whatever it had before. The list must be the non-empty result of
// GrantPrivileges, since it is joined into the statement as it stands.
SqlScript AssignScript(std::string_view database, std::string_view username, std::string_view host,
                       const std::vector<std::string>& privileges) {
  std::string list;
  for (const auto& p : privileges) list += (list.empty() ? "" : ", ") + p;
  const std::string on = " ON " + QuoteIdentifier(database) + ".* TO ";
  const std::string from = " ON " + QuoteIdentifier(database) + ".* FROM ";
  SqlScript s;
  // REVOKE fails where the account holds nothing on the database: a grant
  // of one privilege first makes sure there is something to revoke.
  s.Sql = std::string(kPreamble) + accountVars(username, host) +
          prepared(join({text("GRANT SELECT" + on)}, account())) +
          prepared(join({text("REVOKE ALL PRIVILEGES" + from)}, account())) +
          prepared(join({text("GRANT " + list + on)}, account()));
  return s;
}

Command MariadbCommand(const Tools& t, const Paths& host, const SqlScript& script) {
  Command c;
  c.Program = t.Mariadb;
  // --no-defaults first: no option file of the node's changes the session.
  c.Options = {"--no-defaults", "--protocol=socket", "--socket=" + host.MariadbSocket(), "--user=root",
               "--batch", "--skip-column-names", "--connect-timeout=10"};
  // The SQL goes in on standard input, which keeps passwords out of the argument list that other
  // processes can see. Batch mode without column names gives the bare tab-separated line
  // parseCounts expects.
  c.Stdin = script.Sql;
  c.Secrets = script.Secrets;
  c.Timeout = std::chrono::seconds(60);
  return c;
}

Command MariadbDumpCommand(const Tools& t, const Paths& host, std::string_view database) {
  Command c;
  c.Program = t.MariadbDump;
  // --single-transaction reads InnoDB tables from one snapshot without locking them for the whole
  // dump, and --databases makes the dump carry its own CREATE DATABASE and USE statements.
  c.Options = {"--no-defaults", "--protocol=socket", "--socket=" + host.MariadbSocket(), "--user=root",
               "--single-transaction", "--routines", "--triggers", "--events", "--hex-blob",
               "--databases"};
  c.Operands = {std::string(database)};
  c.Timeout = std::chrono::hours(6);
  return c;
}

// Tells a server that cannot be reached from a statement it rejected. A client that never started
// is not counted, and neither is a successful run, whatever its output holds.
bool MariadbUnreachable(const RunResult& r) {
  if (!r.Started || r.Ok()) return false;
  // The client's connection errors: 2002 no socket or refused, 2003 no
  // answer, 2006 gone away, 2013 lost during the query.
  for (auto code : {"ERROR 2002", "ERROR 2003", "ERROR 2006", "ERROR 2013"})
    if (r.Output.find(code) != std::string::npos) return true;
  return false;
}

}  // namespace agent::jobs
