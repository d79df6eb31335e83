/*
 * Checks the rules that names, hosts and privileges must pass before they are used for a MySQL
 * account, and the reading of texts from a JSON payload. The rules work as lists of what is
 * allowed: whatever does not match in full is refused. Privileges meet two checks, a yes or no for
 * a single name and a validation of a whole list that says why it failed.
 */
#include "services/database_service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

using services::IsMySQLHost;
using services::IsMySQLName;
using services::IsDatabasePrivilege;
using services::ValidateGrantPrivileges;
using services::IsReservedMySQLName;

TEST(MySQLNames, FollowTheNameRule) {
  EXPECT_TRUE(IsMySQLName("shop_db1"));
  // 64 characters is the longest name accepted; 65 is among the refused ones below.
  EXPECT_TRUE(IsMySQLName(std::string(64, 'a')));
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("a-b"), std::string("a b"),
                          std::string("caf\xc3\xa9"), std::string("x`; DROP"), std::string("a.b")})
    EXPECT_FALSE(IsMySQLName(bad)) << bad;
}

TEST(MySQLNames, ServerNamesAreReservedInAnyCase) {
  for (auto n : {"mysql", "MySQL", "information_schema", "PERFORMANCE_SCHEMA", "sys", "root"})
    EXPECT_TRUE(IsReservedMySQLName(n)) << n;
  // Only the whole name is reserved, so names that merely begin like one are free. The empty name
  // is not reserved either; refusing it is left to IsMySQLName.
  for (auto n : {"mysql1", "sys_app", "rooted", ""}) EXPECT_FALSE(IsReservedMySQLName(n)) << n;
}

TEST(MySQLHosts, AllowNamesAddressesAndWildcards) {
  for (auto h : {"localhost", "10.0.0.%", "%", "::1", "db-host_1.example.com"}) EXPECT_TRUE(IsMySQLHost(h)) << h;
  // Quotes, spaces, "@" and line breaks could end or split the host part of an account name. The
  // length limit lies between 255 and 256.
  for (std::string h : {std::string(""), std::string(256, 'h'), std::string("a'b"), std::string("a b"),
                        std::string("a@b"), std::string("a\nb")})
    EXPECT_FALSE(IsMySQLHost(h)) << h;
  EXPECT_TRUE(IsMySQLHost(std::string(255, 'h')));
}

TEST(MySQLPrivileges, OnlyThoseOfOneDatabaseWithoutCase) {
  for (auto p : {"SELECT", "INSERT", "UPDATE", "DELETE", "CREATE", "DROP", "REFERENCES", "INDEX", "ALTER",
                 "CREATE TEMPORARY TABLES", "LOCK TABLES", "EXECUTE", "CREATE VIEW", "SHOW VIEW", "CREATE ROUTINE",
                 "ALTER ROUTINE", "EVENT", "TRIGGER", "ALL", "ALL PRIVILEGES", "all privileges", "Select",
                 "create temporary tables"})
    EXPECT_TRUE(IsDatabasePrivilege(p)) << p;
  // The text is compared as given, without trimming or joining of spaces, and a list in one string
  // is no privilege. FILE is a real one, but reaches beyond a single database.
  for (auto p : {"", "SELEC", " SELECT", "SELECT,INSERT", "ALL; DROP DATABASE x", "SHOW  VIEW", "FILE"})
    EXPECT_FALSE(IsDatabasePrivilege(p)) << p;
}

TEST(MySQLPrivileges, ServerWidePrivilegesAreRefusedByName) {
  // A site's account must never read the node's files, stop the server or
  // hand privileges on.
  for (std::string p : {"FILE", "super", "PROCESS", "RELOAD", "SHUTDOWN", "CREATE USER", "GRANT OPTION",
                        "REPLICATION SLAVE", "replication client", "SHOW DATABASES", "CREATE TABLESPACE",
                        "CREATE ROLE", "DROP ROLE", "PROXY", "USAGE"}) {
    // The valid SELECT comes first, so the check has to go on past the first entry. The message
    // repeats the privilege as the caller spelled it, "super" staying in lower case.
    auto st = ValidateGrantPrivileges({"SELECT", p});
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().text,
              "privilege " + p + " applies to the whole MySQL server and cannot be granted on a site database");
  }
  // Names MySQL does not know (dynamic ones included) are unknown.
  for (std::string p : {"SYSTEM_VARIABLES_ADMIN", "SELECT, FILE", "x\ny"}) {
    auto st = ValidateGrantPrivileges({p});
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().text.starts_with("unknown privilege: ")) << st.error().text;
  }
  EXPECT_TRUE(ValidateGrantPrivileges({"select", "Insert", "SHOW VIEW"}));
  // An empty list passes, so a caller that needs at least one privilege has to check for that
  // itself.
  EXPECT_TRUE(ValidateGrantPrivileges({}));
}

TEST(Audit, TextsOfPayloadValues) {
  // Covers the forms a value can take: text with spaces around it, empty text, the text "<nil>", a
  // number and a real null.
  auto payload = boost::json::parse(R"({"name":"  shop ","database":"other","empty":"","nil":"<nil>",
                                        "n":5,"null":null})")
                     .as_object();
  EXPECT_EQ(services::auditString(payload, "name"), "shop");
  EXPECT_EQ(services::auditString(payload, "absent"), "");
  // The text "<nil>" counts as no value, just like a null or a missing key.
  EXPECT_EQ(services::auditString(payload, "nil"), "");
  EXPECT_EQ(services::auditString(payload, "null"), "");
  EXPECT_EQ(services::auditString(payload, "n"), "5");
  // Keys are tried in the order given, and those without a usable text are passed over, so the
  // third one supplies the answer.
  EXPECT_EQ(services::firstString(payload, {"empty", "nil", "database"}), "other");
  EXPECT_EQ(services::firstString(payload, {"absent", "empty"}), "");
}

}  // namespace
