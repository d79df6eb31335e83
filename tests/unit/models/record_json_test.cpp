// The records' JSON layouts through both destinations of the writer: the
// text written straight into an answer and the value form (events, composite
// answers) must be the same bytes, and a site reads exactly as its answer
// always has.

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include <boost/json.hpp>

#include "core/json.h"
#include "core/json_writer.h"
#include "models/backup.h"
#include "models/file_manager.h"
#include "models/nginx_runtime.h"
#include "models/provisioning.h"
#include "models/server_node.h"
#include "models/site.h"
#include "models/site_database.h"
#include "models/ssl.h"
#include "models/ssl_provisioning.h"
#include "models/user.h"

namespace {

// Streams the record into a string. The string is returned while the writer still exists, so
// Record must have delivered all its text by the time it returns.
template <class R>
std::string written(const R& r) {
  std::string out;
  json::Writer w(out);
  w.Record(r);
  return out;
}

// Counts nanoseconds from the Unix epoch; negative values lie before 1970.
core::Time at(int64_t unixNano) { return core::Time::FromUnixNano(unixNano); }
// Builds the expected time with the core formatter, so the tests here check where a time stands
// and that it is quoted, not how it is formatted.
std::string stamp(int64_t unixNano) { return "\"" + core::FormatRFC3339(at(unixNano)) + "\""; }

// Texts that need every kind of escape the serializer makes.
constexpr char kAwkwardText[] = "q\"b\\s/ n\n t\t c\x01 <&> \xc3\xa9 \xe2\x80\xa8 bad\xff z\0.";
// The length is given because construction from the pointer alone would stop at the embedded NUL
// and lose the full stop after it. The 1 taken off is the literal's own terminator.
const std::string kAwkward(kAwkwardText, sizeof kAwkwardText - 1);  // with its NUL

// Sets most fields to values that are hard to write and leaves the key path, config hash and last
// applied time unset, so that their keys must be missing from the answer.
models::SiteResponse awkwardSite() {
  models::SiteResponse s;
  s.ID = "11111111-2222-3333-4444-555555555555";
  s.Domain = "caf\xc3\xa9.example";
  s.OwnerID = "o";
  s.Stack = "php";
  s.PHPVersion = "8.2";
  // A detour through a double would round this number up, so the exact digits show that it is
  // written as an integer.
  s.NodePort = std::numeric_limits<int64_t>::max();
  s.Docroot = "/srv/a b\\c";
  s.LogDir = "/l\n";
  s.SSLEnabled = true;
  s.SSLCertPath = "/c<.pem";
  s.Aliases = std::vector<std::string>{"www.x", ""};
  s.LastGeneratedAt = at(1'700'000'000'000'000'001);
  s.ConfigStatus = "error";
  s.ConfigError = "bad\x01";
  s.CreatedAt = at(0);
  s.UpdatedAt = at(1'700'000'000'120'000'000);
  // Set on purpose although the answer never shows it: the expected text below has no deletion
  // time.
  s.DeletedAt = at(5);
  s.OwnerUsername = "\xc3\xbc";
  return s;
}

}  // namespace

TEST(RecordJson, ASiteIsWrittenAsItsAnswerAlwaysRead) {
  // Control characters and "<" come out as escapes, whereas accented letters stay as UTF-8. A
  // false flag such as is_active is still written; only unset optional values lose their key.
  const std::string want =
      R"({"id":"11111111-2222-3333-4444-555555555555","domain":"café.example","owner_id":"o","stack":"php",)"
      R"("php_version":"8.2","node_port":9223372036854775807,"docroot":"/srv/a b\\c","log_dir":"/l\n",)"
      R"("ssl_enabled":true,"ssl_cert_path":"/c\u003c.pem","aliases":["www.x",""],"is_active":false,)"
      R"("last_generated_at":)" + stamp(1'700'000'000'000'000'001) +
      R"(,"config_status":"error","config_error":"bad\u0001","created_at":)" + stamp(0) +
      R"(,"updated_at":)" + stamp(1'700'000'000'120'000'000) + R"(,"owner_username":"ü"})";
  const auto site = awkwardSite();
  // Both forms are held to a fixed text, because a comparison of one with the other would miss a
  // change made to both.
  EXPECT_EQ(written(site), want);
  EXPECT_EQ(json::Serialize(models::ToJson(site)), want);
}

// Each record, empty and filled with awkward values, nested records and
// free-form maps: the streamed text and the value form agree byte for byte.
TEST(RecordJson, StreamedTextAndValueFormAgreeForEveryRecord) {
  // The function hides the record's type, so records of many types fit in one table.
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>()> run;  // streamed, value form
  };
  // Takes the record by value and keeps the copy in the closure, so temporaries can be passed and
  // later changes to a local do not reach the case.
  auto both = [](auto r) {
    return [r] { return std::pair{written(r), json::Serialize(models::ToJson(r))}; };
  };

  // The keys are inserted out of alphabetical order on both levels, so the two forms must also
  // agree on the order in which they write a map.
  boost::json::object map;
  map["zeta"] = kAwkward;
  map["alpha"] = boost::json::object{{"y", 2.5}, {"b", nullptr}};

  // Sets an empty list beside a filled one, numbers at the edge of plain and exponent notation,
  // and a time one nanosecond before the epoch.
  models::User user;
  user.ID = kAwkward;
  user.Email = kAwkward;
  user.Permissions = std::vector<std::string>{};
  user.OwnedNodes = std::vector<std::string>{kAwkward, ""};
  user.TotalBandwidthGB = 0.1;
  user.UsedStorageGB = 1e21;
  user.Metadata = map;
  user.LastLoginAt = at(-1);

  // Where a list is resized to two, only one element is filled, so defaults and awkward values are
  // also tested side by side within one list.
  models::SiteDatabaseSummary summary;
  summary.Databases.resize(2);
  summary.Databases[0].ErrorMessage = kAwkward;
  summary.Users.resize(1);
  summary.Grants.resize(1);
  summary.Grants[0].Privileges = {"SELECT", kAwkward};
  summary.ConnectionInfo.DatabaseNames = {"a"};

  models::UserProvisioningTask task;
  task.NodeID = "n";
  task.Steps.resize(2);
  task.Steps[0].Payload = map;
  task.Steps[1].OutputLog = kAwkward;

  models::SslProvisioningTask sslTask;
  sslTask.Steps.resize(1);

  models::NginxRuntimeResponse runtime;
  runtime.Runtime.Tags = map;
  runtime.Runtime.MasterPID = 1;
  runtime.Runtime.LastValidationStatus = "";
  runtime.NodeName = kAwkward;

  // JSON has no number for NaN. The test does not say what is written in its place, only that both
  // forms choose the same text.
  models::NginxRuntimeMetrics metrics;
  metrics.RequestsPerSecond = 1e-7;
  metrics.CPUPercent = std::numeric_limits<double>::quiet_NaN();
  metrics.TotalRequests = std::numeric_limits<int64_t>::min();

  models::FileListResponse files;
  files.Entries.resize(2);
  files.Entries[1].Target = kAwkward;
  files.NextOffset = 3;

  models::SslCertificate cert;
  cert.Domains = {kAwkward};
  cert.ExpiresAt = at(1);

  // The cast makes the parameter type deduce as Site, so the copy drops the owner's name and the
  // plain record's own layout is tested. Without it this case would repeat the next one.
  std::vector<Case> cases = {
      {"site", both(static_cast<const models::Site&>(awkwardSite()))},
      {"site answer", both(awkwardSite())},
      {"empty site answer", both(models::SiteResponse{})},
      {"user", both(user)},
      {"empty user", both(models::User{})},
      {"backup", both(models::SiteBackup{})},
      {"certificate", both(cert)},
      {"database summary", both(summary)},
      {"empty database summary", both(models::SiteDatabaseSummary{})},
      {"server node", both(models::ServerNode{})},
      {"user task", both(task)},
      {"certificate task", both(sslTask)},
      {"runtime", both(runtime)},
      {"runtime metrics", both(metrics)},
      {"config backup", both(models::NginxConfigBackup{})},
      {"reload event", both(models::NginxReloadEvent{})},
      {"managed site", both(models::NginxManagedSite{})},
      {"file list", both(files)},
  };
  for (const auto& c : cases) {
    // Each form is produced here and not while the table is built, so a mismatch is reported under
    // the name of its case and the loop goes on to the others.
    auto [streamed, value] = c.run();
    EXPECT_EQ(streamed, value) << c.name;
  }
}
