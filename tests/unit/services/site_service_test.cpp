// The pure rules of the site service: host names, site paths and the
// declared field rules of the bodies.

#include "services/site_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The flag permits one leading "*." and nothing more: a bare "*", an empty rest after it and a
// star in a later label fail even when it is set. The rest of a wildcard name obeys the same label
// rules, as "*.-x.example.com" shows.
TEST(SiteHostName, AcceptsOnlyHostNames) {
  struct Case {
    std::string name;
    bool wildcard;
    bool ok;
  } cases[] = {
      {"example.com", false, true},
      {"Sub-1.Example.COM", false, true},
      {"localhost", false, true},
      {"*.example.com", true, true},
      {"*.example.com", false, false},
      {"*", true, false},
      {"*.", true, false},
      {"a.*.com", true, false},
      {"", false, false},
      {".example.com", false, false},
      {"example.com.", false, false},
      {"a..b", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a b", false, false},
      {"a;b", false, false},
      {"a\nb", false, false},
      {"ex\xc3\xa4mple.com", false, false},
      // Labels: 1 to 63 characters, no hyphen at either end (a leading one
      // reaches the agent's commands as an option).
      {"-x.example.com", false, false},
      {"x-.example.com", false, false},
      {"x.-example.com", false, false},
      {"example.com-", false, false},
      {"*.-x.example.com", true, false},
      {"-", false, false},
      {"--help", false, false},
      {"a-b.c--d.example.com", false, true},
      {"0.example.com", false, true},
      {std::string(63, 'a') + ".com", false, true},
      {std::string(64, 'a') + ".com", false, false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'),
       false, true},  // 253 characters
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'),
       false, false},  // 254
  };
  // The name is printed on failure, but not the flag; "*.example.com" appears twice with opposite
  // results, so look at both rows.
  for (const auto& c : cases) EXPECT_EQ(services::IsHostName(c.name, c.wildcard), c.ok) << c.name;
}

TEST(SitePath, OnlyCleanAbsoluteFoldersOutsideTheSystem) {
  // Near misses of the system folders. "/etcetera", "/usr2/site" and "/rooted" share leading
  // characters with one but differ as a whole element, and in "/home/etc" the name is not the
  // first element. Bytes above ASCII are allowed.
  for (auto ok : {"/home/alice/sites/x.com/public_html", "/srv/www", "/var/www/x.com/logs", "/home/a-b_c.d/site@1",
                  "/etcetera", "/usr2/site", "/rooted", "/home/etc", "/srv/caf\xc3\xa9"}) {
    auto st = services::ValidateSitePath("docroot", ok);
    EXPECT_TRUE(st) << ok << ": " << st.error().text;
  }
  struct Case {
    std::string path;
    // The loop below puts the field name in front, which also proves that the message names the
    // field it was called with.
    std::string error;  // the text after the field name
  };
  const std::string kChars = " must not hold control characters, white space or any of ; { } \" ' ` $ \\ #";
  // The order of the checks decides the text. "/srv/../etc" is refused as unclean before anyone
  // asks where it leads, and "//" is unclean while "/" has its own message. The NUL case passes a
  // length of 7, so the string is "/srv/a" plus the NUL. The last path has 1 + 4095 = 4096 bytes,
  // one over the limit.
  std::vector<Case> cases = {
      {"", " \"\" must be an absolute path"},
      {"srv/www", " \"srv/www\" must be an absolute path"},
      {"/srv/../etc", " \"/srv/../etc\" must be a clean path (no \"//\", \".\" or \"..\" parts, no trailing \"/\")"},
      {"/srv/./www", " \"/srv/./www\" must be a clean path (no \"//\", \".\" or \"..\" parts, no trailing \"/\")"},
      {"/srv//www", " \"/srv//www\" must be a clean path (no \"//\", \".\" or \"..\" parts, no trailing \"/\")"},
      {"/srv/www/", " \"/srv/www/\" must be a clean path (no \"//\", \".\" or \"..\" parts, no trailing \"/\")"},
      {"/", " must not be \"/\""},
      {"//", " \"//\" must be a clean path (no \"//\", \".\" or \"..\" parts, no trailing \"/\")"},
      {"/srv/a b", kChars},
      {"/srv/a\tb", kChars},
      {"/srv/a\nb", kChars},
      {std::string("/srv/a\0b", 7), kChars},
      {"/srv/a\x7f", kChars},
      {"/srv/x; include /etc/passwd", kChars},
      {"/srv/{x}", kChars},
      {"/srv/\"x", kChars},
      {"/srv/'x", kChars},
      {"/srv/`id`", kChars},
      {"/srv/$HOME", kChars},
      {"/srv/a\\b", kChars},
      {"/srv/#x", kChars},
      {std::string("/") + std::string(4095, 'a'), " is too long (at most 4095 bytes)"},
  };
  // Adds two cases for each folder, the folder itself and a path below it. The message has to name
  // the exact folder: "/lib32/site/www" lies in /lib32, not in /lib, so a bare prefix match would
  // report the wrong one.
  for (std::string_view sys : {"/etc", "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/boot",
                               "/dev", "/proc", "/sys", "/run", "/root"}) {
    cases.push_back({std::string(sys), " \"" + std::string(sys) + "\" lies in the system folder " + std::string(sys)});
    cases.push_back({std::string(sys) + "/site/www",
                     " \"" + std::string(sys) + "/site/www\" lies in the system folder " + std::string(sys)});
  }
  for (const auto& c : cases) {
    auto st = services::ValidateSitePath("log_dir", c.path);
    ASSERT_FALSE(st) << c.path;
    // Checks the kind of the error apart from its text, as callers can test for the kind without
    // comparing messages.
    EXPECT_TRUE(core::Is(st.error(), services::kErrInvalidSiteField));
    EXPECT_EQ(st.error().text, "log_dir" + c.error) << c.path;
  }
  // Certificate paths follow the character rules but may lie below /etc.
  EXPECT_TRUE(services::ValidateSiteFilePath("ssl_cert_path", "/etc/quelmarin/ssl/x.com/fullchain.pem"));
  // Leaving out the system folder rule does not relax the others: a semicolon would end the
  // directive in a server configuration, and a relative path is still refused.
  EXPECT_FALSE(services::ValidateSiteFilePath("ssl_cert_path", "/etc/ssl/x.pem; ssl_stapling on"));
  EXPECT_FALSE(services::ValidateSiteFilePath("ssl_key_path", "key.pem"));
}

TEST(SiteFields, DeclaredRulesOfTheBodies) {
  // Returns a fresh valid body on each call, so a case that changes one field fails because of
  // that field alone.
  auto create = [] {
    models::CreateSiteRequest r;
    r.Domain = "shop.example.com";
    r.OwnerID = "6f1c2d3e-0000-4000-8000-000000000001";
    r.Stack = "php";
    return r;
  };
  // The smallest body, the defaults left to the service, and every stack.
  EXPECT_TRUE(services::ValidateCreateSite(create()));
  // Port and PHP version are set for every stack, including those that have no obvious use for
  // them: the two fields are checked by their own rules, not against the stack. The port 1 is the
  // lower bound.
  for (auto stack : {"php", "node", "static", "proxy", "python"}) {
    auto r = create();
    r.Stack = stack;
    r.NodePort = 1;
    r.PHPVersion = "8.2.10";
    EXPECT_TRUE(services::ValidateCreateSite(r)) << stack;
  }
  // The upper bounds and the optional fields together. An alias may be a wildcard, and the
  // certificate path may lie below /etc, where docroot and log_dir may not.
  auto full = create();
  full.NodePort = 65535;
  full.PHPVersion = "1234567890.12345";  // 16 characters
  full.Docroot = "/srv/shop/public";
  full.LogDir = "/srv/shop/logs";
  full.Aliases = std::vector<std::string>{"www.shop.example.com", "*.shop.example.com"};
  full.SSLCertPath = "/etc/quelmarin/ssl/shop.example.com/fullchain.pem";
  EXPECT_TRUE(services::ValidateCreateSite(full));

  // Each case is a change to the valid body plus the full error text that the change must cause.
  struct Case {
    std::function<void(models::CreateSiteRequest&)> set;
    std::string error;
  };
  const std::string kStack = "stack must be one of \"php\", \"node\", \"static\", \"proxy\", \"python\"";
  const std::string kPort = "node_port must be between 1 and 65535";
  const std::string kPHP = "php_version may only hold digits and dots (at most 16 characters)";
  // Stack names are compared with their case, so "PHP" fails. The ports step just outside the
  // range at 0 and 65536, and the long version has 17 digits, one more than allowed. Path fields
  // report under their own names, which shows that each is passed to the check with the right
  // label.
  std::vector<Case> cases = {
      {[](auto& r) { r.Stack = ""; }, kStack},
      {[](auto& r) { r.Stack = "PHP"; }, kStack},
      {[](auto& r) { r.Stack = "php;"; }, kStack},
      {[](auto& r) { r.NodePort = 0; }, kPort},
      {[](auto& r) { r.NodePort = 65536; }, kPort},
      {[](auto& r) { r.NodePort = -80; }, kPort},
      {[](auto& r) { r.PHPVersion = "8.2;"; }, kPHP},
      {[](auto& r) { r.PHPVersion = "8.2-fpm"; }, kPHP},
      {[](auto& r) { r.PHPVersion = "12345678901234567"; }, kPHP},
      {[](auto& r) { r.Domain = "-x.example.com"; }, "domain \"-x.example.com\" is not a valid host name"},
      {[](auto& r) { r.Aliases = std::vector<std::string>{"-www.x.com"}; },
       "alias \"-www.x.com\" is not a valid host name"},
      {[](auto& r) { r.Docroot = "/etc/nginx"; }, "docroot \"/etc/nginx\" lies in the system folder /etc"},
      {[](auto& r) { r.LogDir = "/"; }, "log_dir must not be \"/\""},
      {[](auto& r) { r.SSLKeyPath = "/k ey"; },
       "ssl_key_path must not hold control characters, white space or any of ; { } \" ' ` $ \\ #"},
  };
  // Runs by index because a lambda cannot be printed; the index in a failure message is the
  // position in the table above.
  for (size_t i = 0; i < cases.size(); ++i) {
    auto r = create();
    cases[i].set(r);
    auto st = services::ValidateCreateSite(r);
    ASSERT_FALSE(st) << i;
    EXPECT_TRUE(core::Is(st.error(), services::kErrInvalidSiteField)) << i;
    EXPECT_EQ(st.error().text, cases[i].error) << i;
  }

  // An update checks what it is given; an empty php_version stays allowed,
  // an empty docroot does not (it would be stored empty, not defaulted).
  models::UpdateSiteRequest u;
  // A body with no field set is valid: an update without changes is not an error.
  EXPECT_TRUE(services::ValidateUpdateSite(u));
  u.PHPVersion = "";
  u.Stack = "static";
  EXPECT_TRUE(services::ValidateUpdateSite(u));
  // One bad value for each of six fields, each in an otherwise empty update, so no other field can
  // cause the refusal. The texts are covered by the create cases above; here the error kind is
  // enough.
  for (auto set : std::vector<std::function<void(models::UpdateSiteRequest&)>>{
           [](auto& r) { r.Docroot = ""; }, [](auto& r) { r.LogDir = "/proc/1"; },
           [](auto& r) { r.Stack = "ruby"; }, [](auto& r) { r.NodePort = 70000; },
           [](auto& r) { r.PHPVersion = "$(id)"; }, [](auto& r) { r.SSLCertPath = "/c\n"; }}) {
    models::UpdateSiteRequest r;
    set(r);
    auto st = services::ValidateUpdateSite(r);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Is(st.error(), services::kErrInvalidSiteField));
  }
}

}  // namespace
