// Every record's reader against its column list: reading a row of exactly
// the list's count of NULL columns must take every column, no more and no
// less. A new record adds one line to the table.

#include <gtest/gtest.h>

#include <functional>

#include "models/nginx_runtime.h"
#include "models/backup.h"
#include "models/provisioning.h"
#include "models/server_node.h"
#include "models/session.h"
#include "models/site.h"
#include "models/site_database.h"
#include "models/ssl.h"
#include "models/ssl_provisioning.h"
#include "models/user.h"
#include "support/text_row.h"

namespace {

// One row of the table: a reader with its own return type hidden behind a plain yes or no. The
// name is not copied and has to be a string literal or live as long.
struct Record {
  const char* name;
  int count;
  std::function<bool(const db::Row&)> read;  // true when the read succeeded
};

// The column list cannot be deduced from the arguments and is named at each call, while the
// reader's type is deduced. Reading starts at column 0. Only has_value() leaves the lambda, so a
// reader whose result points into the row does no harm when the row goes.
template <class Columns, class F>
Record record(const char* name, F read) {
  return {name, Columns::kCount, [read](const db::Row& row) { return read(row, 0).has_value(); }};
}

// Each entry pairs a column list with its reader by hand; the compiler does not notice a wrong
// pair, but the test does when the counts differ. The site answer's list appears twice, since the
// owning reader and the in-place one must both fit it.
std::vector<Record> records() {
  return {
      record<models::UserListColumns>("listed user", models::ReadListedUser),
      record<models::UserSignInColumns>("sign-in user", models::ReadSignInUser),
      record<models::UserCreatedColumns>("created user", models::ReadCreatedUser),
      record<models::UserSessionColumns>("session", models::ReadUserSession),
      record<models::ServerNodeColumns>("server node", models::ReadServerNode),
      record<models::UserProvisioningTaskColumns>("provisioning task", models::ReadUserProvisioningTask),
      record<models::UserProvisioningStepColumns>("provisioning step", models::ReadUserProvisioningStep),
      record<models::SiteColumns>("site", models::ReadSite),
      record<models::SiteResponseColumns>("site with owner name", models::ReadSiteResponse),
      record<models::SiteResponseColumns>("site of a list, in place", models::ReadSiteResponseView),
      record<models::NginxRuntimeColumns>("nginx runtime", models::ReadNginxRuntime),
      record<models::NginxRuntimeResponseColumns>("nginx runtime with node", models::ReadNginxRuntimeResponse),
      record<models::NginxRuntimeMetricsColumns>("nginx runtime metrics", models::ReadNginxRuntimeMetrics),
      record<models::NginxConfigBackupColumns>("nginx config backup", models::ReadNginxConfigBackup),
      record<models::NginxReloadEventColumns>("nginx reload event", models::ReadNginxReloadEvent),
      record<models::NginxManagedSiteColumns>("nginx managed site", models::ReadNginxManagedSite),
      record<models::SiteDatabaseColumns>("site database", models::ReadSiteDatabase),
      record<models::SiteDatabaseUserColumns>("site database user", models::ReadSiteDatabaseUser),
      record<models::SiteDatabaseGrantColumns>("site database grant", models::ReadSiteDatabaseGrant),
      record<models::SiteBackupColumns>("site backup", models::ReadSiteBackup),
      record<models::SslCertificateColumns>("ssl certificate", models::ReadSslCertificate),
      record<models::SslProvisioningTaskColumns>("ssl provisioning task", models::ReadSslProvisioningTask),
      record<models::SslProvisioningStepColumns>("ssl provisioning step", models::ReadSslProvisioningStep),
  };
}

// Each element of the sized vector starts as an empty optional, which stands for NULL. The count
// must not be negative, as it would turn into a huge size.
db::Row nullRow(int columns) { return testsupport::TextRow(std::vector<std::optional<std::string>>(columns)); }

// The test counts no columns itself. It relies on the reading code to throw when the reader and
// the row disagree, and NULL in every column also shows that no reader insists on a value.
TEST(RecordReaders, TakeExactlyTheColumnsOfTheirList) {
  for (const auto& rec : records()) {
    SCOPED_TRACE(rec.name);
    // Guards the subtraction below: with a count of 0 the shorter row would be asked for -1
    // columns. Being fatal, it also ends the loop for the records that follow.
    ASSERT_GT(rec.count, 0);
    // Starts as false so that a reader that throws also fails the check after it.
    bool ok = false;
    EXPECT_NO_THROW(ok = rec.read(nullRow(rec.count)));
    EXPECT_TRUE(ok);
    // A statement returning one column fewer than the list is caught too.
    EXPECT_THROW(rec.read(nullRow(rec.count - 1)), std::logic_error);
  }
}

}  // namespace
