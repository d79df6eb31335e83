/*
 * Checks how a site becomes JSON, from both sides. The first test builds a record by hand, once
 * nearly bare and once filled, and compares the exact sequence of keys. The second starts from
 * database rows in text form, reads each one both as an owning record and as a view, and requires
 * the same text from the two and from the value form. Together they tie the list answer, which
 * uses views, to the layout of the single answer.
 */
#include "models/site.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.h"
#include "core/json_writer.h"
#include "support/text_row.h"

namespace {

// The object keeps its keys in the order of insertion, so comparing this list checks their order
// as well as their presence.
std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

}  // namespace

TEST(SiteJson, KeysFollowTheFieldOrderAndAbsentValuesAreLeftOut) {
  models::SiteResponse s;
  s.ID = "7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a11";
  s.Domain = "example.com";
  s.Stack = "php";
  s.ConfigStatus = "pending";
  s.DeletedAt = core::Time::FromUnixNano(1'700'000'000'000'000'000);

  // Plain texts such as owner_id and docroot are written even when never set, whereas unset
  // optional ones such as node_port lose their key. Aliases is the exception, an unset value that
  // keeps its key.
  auto bare = models::ToJson(s);
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"id", "domain", "owner_id", "stack", "php_version", "docroot",
                                                  "log_dir", "ssl_enabled", "aliases", "is_active",
                                                  "config_status", "created_at", "updated_at"}));
  // Asking a changeable object for a missing key would insert a null, so it is the comparison of
  // keys above that proves aliases was written.
  EXPECT_TRUE(bare["aliases"].is_null());  // NULL column, not an empty list

  s.NodePort = 3000;
  s.SSLCertPath = "/c.pem";
  s.SSLKeyPath = "/k.pem";
  // A list that is set but has no elements must come out as [], distinct from the null above.
  s.Aliases = std::vector<std::string>{};
  s.ConfigHash = "abc";
  s.LastGeneratedAt = core::Time::FromUnixNano(1);
  // Set, though without text: whether the key is written depends on the value being there, not on
  // its length, so config_error is expected below.
  s.ConfigError = "";
  s.LastAppliedAt = core::Time::FromUnixNano(2);
  s.OwnerUsername = "alice";
  auto full = models::ToJson(s);
  EXPECT_EQ(keys(full),
            (std::vector<std::string>{"id", "domain", "owner_id", "stack", "php_version", "node_port", "docroot",
                                      "log_dir", "ssl_enabled", "ssl_cert_path", "ssl_key_path", "aliases",
                                      "is_active", "config_hash", "last_generated_at", "config_status",
                                      "config_error", "last_applied_at", "created_at", "updated_at",
                                      "owner_username"}));
  EXPECT_TRUE(full["aliases"].is_array());
  EXPECT_TRUE(full["aliases"].get_array().empty());
  // The plain record never carries the owner's name, the answer never the deletion time.
  EXPECT_FALSE(models::ToJson(static_cast<const models::Site&>(s)).contains("owner_username"));
  // Searches the whole text and not just the top-level keys. The deletion time was set at the
  // start, so its absence is a decision of the layout.
  EXPECT_EQ(json::Serialize(full).find("deleted_at"), std::string::npos);
}

// A list answer writes its sites from views into the result; every row must
// come out byte for byte as the owning record writes it: NULLs left out or
// null, escaped array elements, fractions and offsets of times, an owner
// whose row is gone.
TEST(SiteJson, ListFormWritesWhatTheRecordWrites) {
  using C = std::optional<std::string>;
  // Stands for a NULL column; an empty string in the rows is a value of its own.
  const C none;
  // The values follow the order of the column list, in PostgreSQL's text form. Between them the
  // rows cover offsets of whole hours, of minutes and even of seconds, an array with a quoted
  // element and a NULL, an empty array, and a time in year 1.
  const std::vector<std::vector<C>> rows = {
      {"7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a11", "example.com", "0b6f2c3e-1111-4c39-9d59-3f3f0c2b8a11", "php", "8.2",
       none, "/home/a/sites/example.com/public_html", "/home/a/sites/example.com/logs", "f", none, none, none, "t",
       none, none, "pending", none, none, "2024-05-06 07:08:09.123456+00", "2024-05-06 07:08:09+02", none, ""},
      {"7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a12", "caf\u00e9 \"x\".example.com", "0b6f2c3e-1111-4c39-9d59-3f3f0c2b8a11",
       "node", "0.0", "3000", "/d", "/l", "t", "/c.pem", "/k.pem", R"({www.example.com,"a\\b\"c",NULL})", "f",
       "abc", "2024-01-02 03:04:05.5-05:30", "failed", "", "2024-01-02 03:04:05+05:30:15",
       "2024-05-06 07:08:09+00", "2024-05-06 07:08:09+00", "2024-06-01 00:00:00+00", "alice"},
      {"7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a13", "e.com", "", "static", "", none, "", "", "f", none, none, "{}", "t",
       none, none, "applied", "line\nbreak\u0001", none, "0001-01-01 00:00:00+00", "2024-05-06 07:08:09+00",
       none, "bob"},
  };
  for (const auto& cols : rows) {
    // Must outlive the view, which refers to the row's text until it has been written.
    auto row = testsupport::TextRow(cols);
    auto owned = models::ReadSiteResponse(row);
    auto view = models::ReadSiteResponseView(row);
    ASSERT_TRUE(owned.has_value());
    ASSERT_TRUE(view.has_value());
    std::string a, b;
    json::Writer wa(a), wb(b);
    wa.Record(*owned);
    wb.Record(*view);
    EXPECT_EQ(b, a);
    // Links the pair to the value form too, so all three ways of writing a site agree.
    EXPECT_EQ(a, json::Serialize(models::ToJson(*owned)));
  }
}
