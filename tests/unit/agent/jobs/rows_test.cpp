// The agent's row readers against their column lists, as the server's
// records are checked: a row of exactly the list's count of NULL columns is
// read whole, and one column fewer is our fault, caught. A new row adds one
// line to the table.

#include "agent/jobs/rows.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/text_row.h"

namespace {

using namespace agent::jobs;

struct Record {
  const char* name;
  int count;
  std::function<bool(const db::Row&)> read;
};

template <class Columns, class F>
Record record(const char* name, F read) {
  return {name, Columns::kCount, [read](const db::Row& row) { return read(row, 0).has_value(); }};
}

db::Row nullRow(int columns) { return testsupport::TextRow(std::vector<std::optional<std::string>>(columns)); }

TEST(AgentRows, ReadersTakeExactlyTheColumnsOfTheirList) {
  std::vector<Record> records{
      record<SiteRowColumns>("site with owner", ReadSiteRow),
      record<ProvisioningTaskRowColumns>("provisioning task", ReadProvisioningTaskRow),
      record<ProvisioningStepRowColumns>("provisioning step", ReadProvisioningStepRow),
      record<SystemUsernameColumns>("system name", ReadText<SystemUsernameColumns>),
      record<RowIDColumns>("row id", ReadText<RowIDColumns>),
      record<RuntimeServiceColumns>("runtime service", ReadText<RuntimeServiceColumns>),
      record<SiteFoldersColumns>("site folders", ReadSiteFolders),
      record<SiteNamesColumns>("site names", ReadSiteNames),
      record<LowerDomainColumns>("live domain", ReadText<LowerDomainColumns>),
  };
  for (const auto& rec : records) {
    SCOPED_TRACE(rec.name);
    bool ok = false;
    EXPECT_NO_THROW(ok = rec.read(nullRow(rec.count)));
    EXPECT_TRUE(ok);
    EXPECT_THROW(rec.read(nullRow(rec.count - 1)), std::logic_error);
  }
}

// The owner's name follows the model's columns, and the model's fields are
// the row's: a site read by the agent is the server's record.
TEST(AgentRows, SiteRowReadsTheModelThenTheOwner) {
  std::vector<std::optional<std::string>> cols(SiteRowColumns::kCount);
  cols[0] = "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d";
  cols[1] = "example.com";
  cols[11] = "{www.example.com}";
  cols[12] = "t";
  cols[15] = "applied";
  cols[20] = "2024-01-02 03:04:05+00";
  cols[SiteRowColumns::kCount - 1] = "alice";
  auto s = ReadSiteRow(testsupport::TextRow(cols));
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(s->ID, "0b9d4e36-8f7a-4c55-a1d2-3e5f6a7b8c9d");
  EXPECT_EQ(s->Domain, "example.com");
  EXPECT_EQ(s->Aliases, std::vector<std::string>{"www.example.com"});
  EXPECT_TRUE(s->IsActive);
  EXPECT_EQ(s->ConfigStatus, "applied");
  EXPECT_TRUE(s->DeletedAt.has_value());
  EXPECT_EQ(s->OwnerSystemUsername, "alice");
}

}  // namespace
