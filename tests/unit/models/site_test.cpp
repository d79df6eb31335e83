/*
 * Checks the JSON of a site answer twice from one object, first with the optional fields unset and
 * then with them filled. Comparing key lists shows both the order and which fields are left out.
 * The cast to the base type at the end picks the overload for the plain record.
 */
#include "models/site.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// A Boost.JSON object iterates in the order of insertion, so this list shows the order in which
// the fields were written.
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
  // Set from the start so that the missing deleted_at key proves it is withheld, not merely unset.
  s.DeletedAt = core::Time::FromUnixNano(1'700'000'000'000'000'000);

  auto bare = models::ToJson(s);
  EXPECT_EQ(keys(bare), (std::vector<std::string>{"id", "domain", "owner_id", "stack", "php_version", "docroot",
                                                  "log_dir", "ssl_enabled", "aliases", "is_active",
                                                  "config_status", "created_at", "updated_at"}));
  // Indexing inserts a null for a missing key, so the key comparison has to come first.
  EXPECT_TRUE(bare["aliases"].is_null());  // NULL column, not an empty list

  s.NodePort = 3000;
  s.SSLCertPath = "/c.pem";
  s.SSLKeyPath = "/k.pem";
  s.Aliases = std::vector<std::string>{};
  s.ConfigHash = "abc";
  s.LastGeneratedAt = core::Time::FromUnixNano(1);
  // An empty error that is set still counts as present and gets its key.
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
  EXPECT_EQ(json::Serialize(full).find("deleted_at"), std::string::npos);
}
