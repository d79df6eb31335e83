/*
 * Checks which names, hosts and privileges are accepted for MySQL, and how audit texts are taken
 * from a JSON payload. These are plain functions of their arguments, so no database server is
 * needed. The name rule and the reserved list are separate questions, and a name has to be put to
 * both.
 */
#include "services/site_database_service.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

using services::IsMySQLHost;
using services::IsMySQLName;
using services::IsMySQLPrivilege;
using services::IsReservedMySQLName;

// Letters, digits and underscores pass, from 1 to 64 characters; both sides of the upper limit are
// tried.
TEST(MySQLNames, FollowTheNameRule) {
  EXPECT_TRUE(IsMySQLName("shop_db1"));
  EXPECT_TRUE(IsMySQLName(std::string(64, 'a')));
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("a-b"), std::string("a b"),
                          std::string("caf\xc3\xa9"), std::string("x`; DROP"), std::string("a.b")})
    EXPECT_FALSE(IsMySQLName(bad)) << bad;
}

// The whole name is compared, so "rooted" is free. An empty name is not reserved; the name rule
// refuses it.
TEST(MySQLNames, ServerNamesAreReservedInAnyCase) {
  for (auto n : {"mysql", "MySQL", "information_schema", "PERFORMANCE_SCHEMA", "sys", "root"})
    EXPECT_TRUE(IsReservedMySQLName(n)) << n;
  for (auto n : {"mysql1", "sys_app", "rooted", ""}) EXPECT_FALSE(IsReservedMySQLName(n)) << n;
}

TEST(MySQLHosts, AllowNamesAddressesAndWildcards) {
  for (auto h : {"localhost", "10.0.0.%", "%", "::1", "db-host_1.example.com"}) EXPECT_TRUE(IsMySQLHost(h)) << h;
  for (std::string h : {std::string(""), std::string(256, 'h'), std::string("a'b"), std::string("a b"),
                        std::string("a@b"), std::string("a\nb")})
    EXPECT_FALSE(IsMySQLHost(h)) << h;
  EXPECT_TRUE(IsMySQLHost(std::string(255, 'h')));
}

// One privilege is expected per call, without trimming: a leading blank, a doubled inner blank or
// a comma list fails.
TEST(MySQLPrivileges, AreMySQLsNamesWithoutCase) {
  for (auto p : {"ALL", "all privileges", "Select", "SHOW VIEW", "create temporary tables", "GRANT OPTION"})
    EXPECT_TRUE(IsMySQLPrivilege(p)) << p;
  for (auto p : {"", "SELEC", " SELECT", "SELECT,INSERT", "ALL; DROP DATABASE x", "SHOW  VIEW"})
    EXPECT_FALSE(IsMySQLPrivilege(p)) << p;
}

TEST(Audit, TextsOfPayloadValues) {
  auto payload = boost::json::parse(R"({"name":"  shop ","database":"other","empty":"","nil":"<nil>",
                                        "n":5,"null":null})")
                     .as_object();
  EXPECT_EQ(services::auditString(payload, "name"), "shop");
  EXPECT_EQ(services::auditString(payload, "absent"), "");
  // The text "<nil>", a JSON null and an absent key all count as no value.
  EXPECT_EQ(services::auditString(payload, "nil"), "");
  EXPECT_EQ(services::auditString(payload, "null"), "");
  EXPECT_EQ(services::auditString(payload, "n"), "5");
  // Keys are tried in the order given, and those without a text are passed over.
  EXPECT_EQ(services::firstString(payload, {"empty", "nil", "database"}), "other");
  EXPECT_EQ(services::firstString(payload, {"absent", "empty"}), "");
}

}  // namespace
