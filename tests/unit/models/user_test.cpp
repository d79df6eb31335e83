/*
 * Checks the JSON of a user record at its two extremes. The first test sets few public fields but
 * fills the private ones, then searches the whole text for traces of them. The second sets the
 * optional fields and checks that each appears in its place. Together they tell apart a value that
 * is left out, null and empty.
 */
#include "models/user.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// Boost.JSON keeps insertion order, so the result can be compared with the field order.
std::vector<std::string> keys(const boost::json::object& o) {
  std::vector<std::string> out;
  for (const auto& kv : o) out.emplace_back(kv.key());
  return out;
}

}  // namespace

TEST(UserJson, MinimalRecordOmitsAbsentFieldsAndNeverWritesSecrets) {
  models::User u;
  u.ID = "7f1c1f0e-2d1a-4c39-9d59-3f3f0c2b8a11";
  u.Username = "alice";
  // The private fields get recognisable values, since a search can find only what was really set.
  u.PasswordHash = "$argon2id$secret";
  u.TOTPSecret = "JBFHX9CSUMMI2IFV";
  u.FailedLoginAttempts = 3;
  u.LockedUntil = core::Time::FromUnixNano(1'700'000'000'000'000'000);
  u.PasswordHistory = {"old-hash"};
  u.DeletedAt = core::Time::FromUnixNano(1'700'000'000'000'000'000);
  u.Status = "active";
  u.Plan = "free";
  u.Role = "user";
  u.UsedStorageGB = 1.5;

  auto o = models::ToJson(u);
  std::vector<std::string> want = {
      "id", "username", "totp_enabled", "two_factor_enabled", "locale", "timezone", "role",
      "permissions", "status", "plan", "email_verified", "phone_verified", "last_password_change",
      "login_risk_score", "owned_nodes", "owned_projects", "total_sites", "total_bandwidth_gb",
      "used_bandwidth_gb", "account_storage_gb", "used_storage_gb", "metadata", "preferences",
      "created_at", "updated_at"};
  // Has to run before the lookups below, because indexing a missing key would insert it with a
  // null.
  EXPECT_EQ(keys(o), want);

  std::string text = json::Serialize(o);
  // Values are searched for where they are distinctive, key names where a value such as 3 could
  // turn up elsewhere.
  for (const char* secret : {"secret", "JBFHX9CSUMMI2IFV", "old-hash", "failed_login", "locked_until",
                             "deleted_at", "password_hash"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;

  // Unread JSON columns are null; an unread time is the zero point in time.
  EXPECT_TRUE(o["permissions"].is_null());
  EXPECT_TRUE(o["metadata"].is_null());
  EXPECT_EQ(o["last_password_change"].as_string(), "0001-01-01T00:00:00Z");
  // A zero amount must stay a floating-point value and not become an integer.
  EXPECT_TRUE(o["total_bandwidth_gb"].is_double());
  EXPECT_EQ(o["used_storage_gb"].as_double(), 1.5);
  // A stored TOTP secret alone does not switch the flag on.
  EXPECT_FALSE(o["two_factor_enabled"].as_bool());
}

TEST(UserJson, FullRecordWritesEveryOptionalInFieldOrder) {
  models::User u;
  u.Email = "a@example.org";
  u.DisplayName = "Alice";
  u.AvatarURL = "https://example.org/a.png";
  u.Phone = "+100";
  u.Country = "DE";
  u.RoleID = "11111111-1111-4111-8111-111111111111";
  // Set but empty, unlike the unset list of the first test, which is written as null.
  u.Permissions = std::vector<std::string>{};
  u.OwnedNodes = std::vector<std::string>{"n1"};
  u.Metadata = boost::json::object{{"k", 1}};
  u.Preferences = boost::json::object{};
  // Half a second past a whole one, so the fraction has to survive too.
  u.LastLoginAt = core::Time::FromUnixNano(1'700'000'000'500'000'000);

  auto o = models::ToJson(u);
  std::vector<std::string> want = {
      "id", "username", "email", "totp_enabled", "two_factor_enabled", "display_name", "avatar_url",
      "phone", "locale", "timezone", "country", "role", "role_id", "permissions", "status", "plan",
      "email_verified", "phone_verified", "last_password_change", "login_risk_score", "owned_nodes",
      "owned_projects", "total_sites", "total_bandwidth_gb", "used_bandwidth_gb",
      "account_storage_gb", "used_storage_gb", "metadata", "preferences", "created_at", "updated_at",
      "last_login_at"};
  // The login time comes last, after updated_at, and not beside the other account fields.
  EXPECT_EQ(keys(o), want);
  // An empty list or object read from the column stays empty, not null.
  EXPECT_EQ(json::Serialize(o["permissions"]), "[]");
  EXPECT_EQ(json::Serialize(o["owned_nodes"]), R"(["n1"])");
  EXPECT_EQ(json::Serialize(o["metadata"]), R"({"k":1})");
  EXPECT_EQ(json::Serialize(o["preferences"]), "{}");
  // Compared with the formatter's own output, so the check does not depend on the time zone of the
  // process.
  EXPECT_EQ(o["last_login_at"].as_string(), core::FormatRFC3339(*u.LastLoginAt));
}
