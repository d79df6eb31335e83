#pragma once
// The SQL the database jobs send to MariaDB, built here and nowhere else.
//
// Every script goes to the mariadb client on standard input, as root over
// the local socket (unix_socket: no password is stored anywhere). Values
// never reach a statement as text of ours:
//   - each value (name, host, password, charset) is first put into a user
//     variable from a hex literal (X'...', which nothing can break out of),
//   - a statement that needs it as a literal is built by the server itself
//     with QUOTE() and run as a prepared statement;
// identifiers (database names) are quoted with backticks, backticks
// doubled, and only after the server's name rules were checked again.
//
// The panel's objects are marked in a bookkeeping table of its own
// (quelmarin_panel.objects): the agent drops or changes only what is
// marked there, and creates nothing over an object it did not make.

#include <string>
#include <string_view>
#include <vector>

#include "agent/paths.h"
#include "agent/runner.h"
#include "core/error.h"

namespace agent::jobs {

inline constexpr std::string_view kPanelSchema = "quelmarin_panel";

// A script for the client and what must never show in its output.
struct SqlScript {
  std::string Sql;
  std::vector<std::string> Secrets;
};

// `name` with backticks doubled, in backticks.
std::string QuoteIdentifier(std::string_view name);
// X'<hex>': a literal that holds any bytes.
std::string HexLiteral(std::string_view value);

// A database or account name the job may use: the server's rules, not one
// of MariaDB's own, not the panel's bookkeeping schema. The text says why not.
core::Status CheckDatabaseName(std::string_view field, std::string_view name);
core::Status CheckAccount(std::string_view username, std::string_view host);
// The privileges in MariaDB's spelling ("ALL" -> "ALL PRIVILEGES"), each one
// from the server's list of database-level privileges; anything else fails.
core::Result<std::vector<std::string>> GrantPrivileges(const std::vector<std::string>& privileges);

// What the server holds about one object, read in one statement.
struct DatabaseFacts {
  bool Exists = false;
  bool Marked = false;
  bool CollationKnown = false;  // collation belongs to charset (create only)
};
struct AccountFacts {
  bool Exists = false;
  bool Marked = false;
};

// Each script starts by making the bookkeeping table when missing and
// setting a known sql_mode (QUOTE()'s backslashes must mean what they say).
SqlScript DatabaseFactsScript(std::string_view name, std::string_view charset, std::string_view collation);
SqlScript AccountFactsScript(std::string_view username, std::string_view host);
core::Result<DatabaseFacts> ParseDatabaseFacts(std::string_view output);
core::Result<AccountFacts> ParseAccountFacts(std::string_view output);

// The mark first, then the object: a crash between the two leaves a mark
// without an object, which the next run completes; never an unmarked
// object of the panel's that it would then refuse.
SqlScript CreateDatabaseScript(std::string_view name, std::string_view charset, std::string_view collation,
                               std::string_view rowID);
SqlScript DropDatabaseScript(std::string_view name);
// Forgets a mark whose object was never made (a create that failed).
SqlScript UnmarkScript(std::string_view kind, std::string_view name, std::string_view host);
SqlScript CreateUserScript(std::string_view username, std::string_view host, std::string_view password,
                           std::string_view rowID);
SqlScript SetPasswordScript(std::string_view username, std::string_view host, std::string_view password);
SqlScript DropUserScript(std::string_view username, std::string_view host);
// Revokes everything the account holds on the database, then grants the
// privileges (already checked by GrantPrivileges).
SqlScript AssignScript(std::string_view database, std::string_view username, std::string_view host,
                       const std::vector<std::string>& privileges);

// The client reading the script on standard input, as root over the socket.
Command MariadbCommand(const Tools& t, const Paths& host, const SqlScript& script);
// The dump of one database (a consistent snapshot, InnoDB) to standard output.
Command MariadbDumpCommand(const Tools& t, const Paths& host, std::string_view database);

// The client could not reach the server (not running, socket missing, gone
// away): a passing condition, the job waits for it.
bool MariadbUnreachable(const RunResult& r);

}  // namespace agent::jobs
