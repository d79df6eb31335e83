/*
 * Checks that a site row is either turned into a vetted site or refused with an error that names
 * the bad value. Every test starts from goodRow, a row that passes, and changes only the fields it
 * is about, so a refusal can be put down to that change. CheckSiteRow comes first: its result
 * holds the lower-cased, deduplicated names that CheckNameClashes then compares with the names of
 * other sites. The tests share no state, as goodRow builds a new row on each call.
 */
#include "agent/jobs/vetted_site.h"

#include <gtest/gtest.h>

namespace {

using agent::jobs::CheckNameClashes;
using agent::jobs::CheckSiteRow;
using agent::jobs::kErrRefusedRowValue;
using agent::jobs::SiteRow;

// The docroot and the log folder are neighbours below the owner's home; moving one into the other
// makes the row fail. The version "0.0" passes here because the stack is static, while a php row
// is held to a real version such as 8.2.
SiteRow goodRow() {
  SiteRow r;
  r.ID = "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d";
  r.Domain = "Example.com";
  r.OwnerSystemUsername = "alice";
  r.Stack = "static";
  r.PHPVersion = "0.0";
  r.Docroot = "/home/alice/sites/example.com/public_html";
  r.LogDir = "/home/alice/sites/example.com/logs";
  r.Aliases = {"www.example.com", "WWW.example.com", "example.com"};
  r.IsActive = true;
  return r;
}

TEST(VettedSite, GoodRowsPassWithNamesLowerCasedAndDeduplicated) {
  auto s = CheckSiteRow(goodRow());
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->Domain, "example.com");
  EXPECT_EQ(s->Aliases, std::vector<std::string>{"www.example.com"});
  EXPECT_FALSE(s->WantsTLS);

  SiteRow php = goodRow();
  php.Stack = "php";
  php.PHPVersion = "8.2";
  ASSERT_TRUE(CheckSiteRow(php));

  SiteRow node = goodRow();
  node.Stack = "node";
  node.NodePort = 3000;
  auto n = CheckSiteRow(node);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->NodePort, 3000);

  // Both paths lie in a folder named after the lower-cased domain, and they pass although the row
  // itself says Example.com.
  SiteRow tls = goodRow();
  tls.SSLEnabled = true;
  tls.SSLCertPath = "/etc/quelmarin/ssl/example.com/fullchain.pem";
  tls.SSLKeyPath = "/etc/quelmarin/ssl/example.com/privkey.pem";
  auto t = CheckSiteRow(tls);
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_TRUE(t->WantsTLS);
}

// Rows written straight into the table: each is refused with a text naming
// the value, before anything reaches the machine.
TEST(VettedSite, HostileRowsAreRefusedNamingTheValue) {
  // The edit is a plain function pointer, so its lambda can't capture anything. inText is a
  // fragment looked for in the error text, which means that rewording a message can fail a case
  // here.
  struct Case {
    const char* what;
    void (*edit)(SiteRow&);
    const char* inText;
  };
  // A case changes one thing, plus whatever is needed to reach the check. The php cases switch the
  // stack too, since the version of a static site would not be refused, and port 70000 is past the
  // highest TCP port, 65535.
  const Case cases[] = {
      {"docroot /etc", [](SiteRow& r) { r.Docroot = "/etc"; }, "docroot"},
      {"docroot below /etc", [](SiteRow& r) { r.Docroot = "/etc/nginx"; }, "/etc"},
      {"docroot of another account", [](SiteRow& r) { r.Docroot = "/home/bob/public_html"; }, "owner's home"},
      {"docroot the home itself", [](SiteRow& r) { r.Docroot = "/home/alice"; }, "owner's home"},
      {"docroot not clean", [](SiteRow& r) { r.Docroot = "/home/alice/../../etc"; }, "clean path"},
      {"docroot relative", [](SiteRow& r) { r.Docroot = "home/alice/x"; }, "absolute"},
      {"docroot with a directive", [](SiteRow& r) { r.Docroot = "/home/alice/x;include"; }, "docroot"},
      {"docroot with a blank", [](SiteRow& r) { r.Docroot = "/home/alice/a b"; }, "white space"},
      {"log_dir in /var/log", [](SiteRow& r) { r.LogDir = "/var/log"; }, "log_dir"},
      {"log_dir inside the docroot",
       [](SiteRow& r) { r.LogDir = "/home/alice/sites/example.com/public_html/logs"; }, "contain"},
      {"owner root", [](SiteRow& r) { r.OwnerSystemUsername = "root"; }, "root"},
      {"owner www-data", [](SiteRow& r) { r.OwnerSystemUsername = "www-data"; }, "system account"},
      {"owner of digits", [](SiteRow& r) { r.OwnerSystemUsername = "1000"; }, "uid"},
      {"owner an option", [](SiteRow& r) { r.OwnerSystemUsername = "-r"; }, "invalid username"},
      {"no owner account", [](SiteRow& r) { r.OwnerSystemUsername = ""; }, "system account"},
      {"domain an option", [](SiteRow& r) { r.Domain = "-x.example"; }, "domain"},
      {"domain with a path", [](SiteRow& r) { r.Domain = "../../etc/passwd"; }, "domain"},
      {"domain wildcard", [](SiteRow& r) { r.Domain = "*.example.com"; }, "domain"},
      {"alias closing a directive", [](SiteRow& r) { r.Aliases = {"a.example;"}; }, "alias"},
      {"alias with a blank", [](SiteRow& r) { r.Aliases = {"a.example b.example"}; }, "alias"},
      {"unknown stack", [](SiteRow& r) { r.Stack = "perl"; }, "stack"},
      {"php without a version", [](SiteRow& r) { r.Stack = "php"; r.PHPVersion = "8"; }, "php_version"},
      {"php version as a path", [](SiteRow& r) { r.Stack = "php"; r.PHPVersion = "../8.2"; }, "php_version"},
      {"proxy without a port", [](SiteRow& r) { r.Stack = "proxy"; }, "node_port"},
      {"proxy port 0", [](SiteRow& r) { r.Stack = "python"; r.NodePort = 0; }, "node_port"},
      {"proxy port too high", [](SiteRow& r) { r.Stack = "node"; r.NodePort = 70000; }, "node_port"},
      {"certificate elsewhere",
       [](SiteRow& r) {
         // The key path stays valid, so the refusal can only be about the certificate. The next
         // case does the reverse.
         r.SSLEnabled = true;
         r.SSLCertPath = "/etc/shadow";
         r.SSLKeyPath = "/etc/quelmarin/ssl/example.com/privkey.pem";
       },
       "ssl_cert_path"},
      {"key of another domain",
       [](SiteRow& r) {
         r.SSLEnabled = true;
         r.SSLCertPath = "/etc/quelmarin/ssl/example.com/fullchain.pem";
         r.SSLKeyPath = "/etc/quelmarin/ssl/other.example/privkey.pem";
       },
       "ssl_key_path"},
  };
  for (const auto& c : cases) {
    // A fresh row for each case keeps one edit from leaking into the next.
    SiteRow r = goodRow();
    c.edit(r);
    auto s = CheckSiteRow(r);
    ASSERT_FALSE(s) << c.what;
    // The error kind is checked as well as the text, because callers can tell a refused row from
    // other failures by kind without reading the message.
    EXPECT_TRUE(core::Is(s.error(), kErrRefusedRowValue)) << c.what;
    EXPECT_NE(s.error().text.find(c.inText), std::string::npos) << c.what << ": " << s.error().text;
  }
}

TEST(VettedSite, ANameOfAnotherSiteIsRefusedInAnyCase) {
  auto s = CheckSiteRow(goodRow());
  ASSERT_TRUE(s);
  EXPECT_TRUE(CheckNameClashes(*s, {"other.example", "www.other.example"}));
  auto clash = CheckNameClashes(*s, {"other.example", "WWW.Example.COM"});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text.find("www.example.com"), std::string::npos);
  EXPECT_FALSE(CheckNameClashes(*s, {"example.com"}));
}

}  // namespace
