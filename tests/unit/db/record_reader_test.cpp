#include "db/record_reader.h"

#include <gtest/gtest.h>

#include "support/text_row.h"

namespace {

TEST(CountColumns, CountsTheItemsOfASelectList) {
  struct Case {
    std::string_view list;
    int want;
  } cases[] = {
      {"", 0},
      {"  ", 0},
      {"id", 1},
      {"id::text, name", 2},
      {"u.id::text, COALESCE(r.name, 'user'), u.plan", 3},
      {"COALESCE(a, b, c), x", 2},
      {"'a,b', \"odd,name\", (x, (y, z))", 3},
      {"ARRAY[1, 2], x", 2},
      {"a,\n  b", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(db::CountColumns(c.list), c.want) << c.list;
  static_assert(db::CountColumns("a, b, c") == 3);
}

db::Row row(std::vector<std::optional<std::string>> cols) { return testsupport::TextRow(cols); }

TEST(RecordReader, ReadsColumnsInOrderFromTheFirstOne) {
  auto r0 = row({"skipped", "abc", std::nullopt, "42", "t", "{x,y}", "2024-03-05 06:07:08+00"});
  db::RecordReader r(r0, 6, 1);
  EXPECT_EQ(r.String(), "abc");
  EXPECT_EQ(r.OptString(), std::nullopt);
  EXPECT_EQ(r.Int(), 42);
  EXPECT_TRUE(r.Bool());
  EXPECT_EQ(r.TextArray(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r.Time().UnixNano(), 1709618828LL * 1'000'000'000);
  EXPECT_TRUE(r.Done());
}

// The list and the reader disagree: too few columns taken, too many, or a
// statement that returns fewer than the list names.
TEST(RecordReader, DisagreementWithTheListThrows) {
  auto three = row({"a", "b", "c"});
  {
    db::RecordReader r(three, 3);
    (void)r.String();
    (void)r.String();
    EXPECT_THROW((void)r.Done(), std::logic_error);
  }
  {
    db::RecordReader r(three, 2);
    (void)r.String();
    (void)r.String();
    EXPECT_THROW((void)r.String(), std::logic_error);
  }
  EXPECT_THROW(db::RecordReader(three, 3, 1), std::logic_error);
  EXPECT_THROW(db::RecordReader(three, 4), std::logic_error);
}

core::Result<int> positive(const db::Row& r, int col) {
  if (r.Int(col) <= 0) return core::Fail("not positive");
  return static_cast<int>(r.Int(col));
}

// A column that fails to decode does not stop the count: the record is read
// to its end and Done reports the first failure with its context.
TEST(RecordReader, KeepsTheFirstColumnFailureUntilDone) {
  auto r0 = row({"-1", "not json", "7", "-2"});
  db::RecordReader r(r0, 4);
  EXPECT_EQ(r.Column(positive, "read first: "), 0);
  EXPECT_TRUE(r.Json().is_null());
  EXPECT_EQ(r.Column(positive, "read third: "), 7);
  EXPECT_EQ(r.Column(positive, "read fourth: "), 0);
  auto st = r.Done();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "read first: not positive");
}

}  // namespace
