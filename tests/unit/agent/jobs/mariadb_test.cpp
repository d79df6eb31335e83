// The statements of the database jobs, read as MariaDB will get them: no
// value of a row or a job appears in them as text, only as a hex literal.

#include "agent/jobs/mariadb.h"

#include <gtest/gtest.h>

namespace {

using namespace agent::jobs;
using Argv = std::vector<std::string>;

// Holds a closing quote and bracket, a statement, a comment mark, a backslash and a backtick, so
// it would break out of several kinds of quoting if pasted in as text.
const std::string kHostile = "x'); DROP DATABASE mysql; -- \\' `";

TEST(MariadbScripts, HostileValuesReachTheServerOnlyAsHexLiterals) {
  const std::string hex = HexLiteral(kHostile);
  // Each byte becomes two hex digits: a is 61 and the quote is 27. A quote in the value can
  // therefore not end the literal.
  EXPECT_EQ(HexLiteral("a'"), "X'6127'");
  for (const auto& s : {CreateUserScript("shop", "localhost", kHostile, "row"),
                        SetPasswordScript("shop", "localhost", kHostile)}) {
    EXPECT_EQ(s.Sql.find(kHostile), std::string::npos) << s.Sql;
    EXPECT_EQ(s.Sql.find("DROP DATABASE"), std::string::npos);
    EXPECT_NE(s.Sql.find(hex), std::string::npos);
    // The literal is made by the server (QUOTE) and run as a prepared statement.
    EXPECT_NE(s.Sql.find("QUOTE(@qm_password)"), std::string::npos);
    // CREATE USER takes no variable for the password, so the statement's text is put together in
    // @qm_sql and prepared from there.
    EXPECT_NE(s.Sql.find("PREPARE qm_stmt FROM @qm_sql"), std::string::npos);
    // Known escaping rules for QUOTE's backslashes.
    EXPECT_EQ(s.Sql.find("SET SESSION sql_mode = 'STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION'"), 0u);
    // Both forms are scrubbed from whatever the client prints.
    EXPECT_EQ(s.Secrets, (std::vector<std::string>{kHostile, hex.substr(2)}));
  }
  // The rule holds for harmless values too: this host has nothing to escape and must still not
  // appear as text.
  auto facts = AccountFactsScript("shop", "10.0.0.%");
  EXPECT_EQ(facts.Sql.find("10.0.0.%"), std::string::npos);
}

TEST(MariadbScripts, IdentifiersAreQuotedAndTheMarkComesBeforeTheObject) {
  // A backtick inside a name is doubled, so it cannot close the quoted name.
  EXPECT_EQ(QuoteIdentifier("a`b"), "`a``b`");
  auto s = CreateDatabaseScript("shop_db", "utf8mb4", "utf8mb4_unicode_ci", "row-1").Sql;
  const size_t mark = s.find("INSERT INTO `quelmarin_panel`.`objects`");
  const size_t create = s.find("CREATE DATABASE `shop_db` CHARACTER SET `utf8mb4` COLLATE `utf8mb4_unicode_ci`;");
  ASSERT_NE(mark, std::string::npos);
  ASSERT_NE(create, std::string::npos);
  // A run that stops between the two leaves a mark without a database, not a database without a
  // mark.
  EXPECT_LT(mark, create);
  auto d = DropDatabaseScript("shop_db").Sql;
  // Dropping keeps the same rule the other way round: the mark goes only after the database.
  EXPECT_LT(d.find("DROP DATABASE IF EXISTS `shop_db`;"), d.find("DELETE FROM `quelmarin_panel`.`objects`"));
}

TEST(MariadbScripts, AReassignmentRevokesBeforeItGrants) {
  // Names are put in upper case, ALL is written out, and repeats are dropped with the first place
  // kept. "select" and "SELECT" become one entry at the front.
  auto privileges = GrantPrivileges({"select", "ALL", "Show View", "SELECT"});
  ASSERT_TRUE(privileges);
  EXPECT_EQ(*privileges, (std::vector<std::string>{"SELECT", "ALL PRIVILEGES", "SHOW VIEW"}));
  auto s = AssignScript("shop_db", "shop", "localhost", {"SELECT", "INSERT"}).Sql;
  // The statement's text travels as hex too, so the search is for its literal. That literal ends
  // right after "FROM ", which means the account is joined on separately.
  const size_t revoke = s.find(HexLiteral("REVOKE ALL PRIVILEGES ON `shop_db`.* FROM "));
  const size_t grant = s.find(HexLiteral("GRANT SELECT, INSERT ON `shop_db`.* TO "));
  ASSERT_NE(revoke, std::string::npos);
  ASSERT_NE(grant, std::string::npos);
  // Revoking first removes privileges that the earlier assignment had and the new one lacks.
  EXPECT_LT(revoke, grant);
}

TEST(MariadbScripts, OnlyDatabaseLevelPrivilegesAndNamesOfTheSitesOwn) {
  // One bad entry refuses the whole list, as {"SELECT", "super"} shows, and so does an empty list.
  // A cut-off name such as "SELEC" is not completed.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"FILE"}, {"SELECT", "super"}, {"GRANT OPTION"}, {"ALL; DROP DATABASE x"}, {}, {"SELEC"}})
    EXPECT_FALSE(GrantPrivileges(bad)) << (bad.empty() ? "(none)" : bad.back());
  // Reserved names are refused in any mix of upper and lower case. The last entry has a two-byte
  // UTF-8 letter, so names outside ASCII are refused as well.
  for (auto name : {"mysql", "Information_Schema", "sys", "quelmarin_panel", "QUELMARIN_PANEL", "a-b", "a`b", "",
                    "caf\xc3\xa9"})
    EXPECT_FALSE(CheckDatabaseName("name", name)) << name;
  EXPECT_TRUE(CheckDatabaseName("name", "shop_db1"));
  EXPECT_FALSE(CheckAccount("shop", "local'host"));
  EXPECT_FALSE(CheckAccount("shop", "a b"));
  EXPECT_TRUE(CheckAccount("shop", "10.0.0.%"));
}

TEST(MariadbScripts, FactsAreReadFromTheLastLine) {
  // The columns are exists, marked and collation known, so 1, 0, 1 reads as an existing, unmarked
  // database with a known collation.
  auto f = ParseDatabaseFacts("1\t0\t1\n");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Exists && !f->Marked && f->CollationKnown);
  auto a = ParseAccountFacts("0\t1\n");
  ASSERT_TRUE(a);
  EXPECT_TRUE(!a->Exists && a->Marked);
  // A missing column or a value that is not a flag is an error and is not read as "does not
  // exist".
  EXPECT_FALSE(ParseDatabaseFacts("1\t0\n"));
  EXPECT_FALSE(ParseAccountFacts("ERROR\tx\n"));
}

TEST(MariadbCommands, RootOverTheSocketWithNothingSecretInTheArguments) {
  agent::Tools t;
  agent::Paths p;
  // The root prefix moves only the socket path; the program paths below stay under /usr/bin.
  p.Root = "/tmp/r";
  auto c = MariadbCommand(t, p, CreateUserScript("shop", "localhost", "s3cret pass", "row"));
  EXPECT_EQ(agent::ArgvOf(c), (Argv{"/usr/bin/mariadb", "--no-defaults", "--protocol=socket",
                                   "--socket=/tmp/r/run/mysqld/mysqld.sock", "--user=root", "--batch",
                                   "--skip-column-names", "--connect-timeout=10"}));
  // The password does reach the client, but on standard input and as hex.
  EXPECT_NE(c.Stdin.find(HexLiteral("s3cret pass")), std::string::npos);
  EXPECT_EQ(agent::ArgvOf(MariadbDumpCommand(t, p, "shop_db")),
            (Argv{"/usr/bin/mariadb-dump", "--no-defaults", "--protocol=socket",
                  "--socket=/tmp/r/run/mysqld/mysqld.sock", "--user=root", "--single-transaction", "--routines",
                  "--triggers", "--events", "--hex-blob", "--databases", "--", "shop_db"}));
}

// Both results have exit code 1, so only the output tells them apart. Error 2002 comes from the
// client, which found no server; 1396 is the server's answer to a statement.
TEST(MariadbCommands, AServerOutOfReachIsToldApartFromAFailedStatement) {
  agent::RunResult r;
  r.Started = true;
  r.ExitCode = 1;
  r.Output = "ERROR 2002 (HY000): Can't connect to local server through socket '/run/mysqld/mysqld.sock' (2)";
  EXPECT_TRUE(MariadbUnreachable(r));
  r.Output = "ERROR 1396 (HY000) at line 9: Operation CREATE USER failed for 'shop'@'localhost'";
  EXPECT_FALSE(MariadbUnreachable(r));
}

}  // namespace
