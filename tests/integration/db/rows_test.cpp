// Reading typed columns and binding parameters against a real server.

#include <boost/json.hpp>

#include "support/database.h"

namespace {

using testsupport::Await;

// Sends SELECT statements through the fixture's pool, blocks on them with Await and reads the
// answers through db::Row. One direction is covered by literals that the server casts to a type,
// the other by C++ values bound to $1, $2 and so on, which the server casts and sends back. Plain
// getters turn SQL NULL into an empty or zero value, while the Opt getters and IsNull keep the
// difference visible. Expected values are written as the server prints them, so they can differ in
// form from what was sent.
class RowsTest : public testsupport::DbTest {};

TEST_F(RowsTest, ReadsEveryColumnKindTheServicesUse) {
  auto row = Await(pool->QueryRow(R"(SELECT
      '6F1C2B3A-0000-4000-8000-00000000ABCD'::uuid::text,
      'héllo'::text,
      9007199254740993::int8,
      2.5::float8,
      true,
      '2024-01-02 03:04:05.123456+02'::timestamptz,
      ARRAY['a', 'b,c', 'say "hi"', NULL, 'back\slash', '', 'NULL']::text[],
      '{"k": [1, 2], "s": "x"}'::jsonb,
      '{"z": 1, "a": 2}'::json,
      '10.0.0.1'::inet::text,
      '{}'::text[],
      NULL::text, NULL::int8, NULL::float8, NULL::bool, NULL::timestamptz, NULL::text[], NULL::jsonb)"));
  ASSERT_TRUE(row.has_value()) << row.error().text;
  const db::Row& r = *row;
  ASSERT_EQ(r.Columns(), 18);

  EXPECT_EQ(r.String(0), "6f1c2b3a-0000-4000-8000-00000000abcd");
  EXPECT_EQ(r.String(1), "héllo");
  // This is 2^53 + 1, which a double cannot hold: a detour through floating point would give
  // ...992.
  EXPECT_EQ(r.Int(2), 9007199254740993);
  EXPECT_EQ(r.Double(3), 2.5);
  EXPECT_TRUE(r.Bool(4));
  // 01:04:05.123456 UTC, whatever zone the literal was written in.
  EXPECT_EQ(r.Time(5), (core::Time{1704157445, 123456000}));
  // The unquoted NULL element reads as an empty string, just like the real '' two places later;
  // the quoted 'NULL' stays text.
  EXPECT_EQ(r.TextArray(6), (std::vector<std::string>{"a", "b,c", "say \"hi\"", "", "back\\slash", "", "NULL"}));
  EXPECT_EQ(*r.Json(7), boost::json::parse(R"({"k":[1,2],"s":"x"})"));
  auto plain = r.JsonChecked(8);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->as_object().begin()->key(), "z");  // json keeps the text's key order
  // Casting inet to text adds the netmask, /32 for a single IPv4 host.
  EXPECT_EQ(r.String(9), "10.0.0.1/32");
  EXPECT_TRUE(r.TextArray(10).empty());

  // Columns 11 to 17 are the seven typed NULLs at the end of the select list.
  for (int col = 11; col < 18; ++col) EXPECT_TRUE(r.IsNull(col)) << col;
  EXPECT_EQ(r.String(11), "");
  EXPECT_FALSE(r.OptString(11).has_value());
  EXPECT_FALSE(r.OptInt(12).has_value());
  EXPECT_EQ(r.Int(12), 0);
  EXPECT_FALSE(r.OptDouble(13).has_value());
  EXPECT_FALSE(r.OptBool(14).has_value());
  EXPECT_FALSE(r.OptTime(15).has_value());
  EXPECT_TRUE(r.Time(15).IsZero());
  EXPECT_TRUE(r.TextArray(16).empty());
  EXPECT_FALSE(r.Json(17).has_value());
  // For SQL NULL, JsonChecked succeeds with a JSON null, whereas Json above gives no value.
  EXPECT_TRUE(r.JsonChecked(17)->is_null());

  EXPECT_EQ(r.OptInt(2), 9007199254740993);
  EXPECT_THROW(r.Int(1), std::runtime_error);  // reading text as a number is a fault in the statement
  // Valid indexes are 0 to 17, so 18 is the first one out of range.
  EXPECT_THROW(r.String(18), std::out_of_range);
}

TEST_F(RowsTest, SessionRunsInUtc) {
  auto row = Await(pool->QueryRow("SELECT current_setting('TimeZone'), '2024-06-01 12:00:00+05:30'::timestamptz"));
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(row->String(0), "UTC");
  // Noon at +05:30 is 06:30 in UTC; Raw shows the server's own text, before parsing.
  EXPECT_EQ(row->Raw(1), "2024-06-01 06:30:00+00");
}

TEST_F(RowsTest, InvalidJsonTextIsReportedNotThrown) {
  // The cast is to text, so the server accepts the value and the parsing fails on the client side.
  auto row = Await(pool->QueryRow("SELECT '{not json'::text"));
  ASSERT_TRUE(row.has_value());
  EXPECT_FALSE(row->Json(0).has_value());
  EXPECT_FALSE(row->JsonChecked(0).has_value());
}

TEST_F(RowsTest, ParametersRoundTrip) {
  std::vector<std::string> list{"plain", "with space", "comma,inside", "quote\"inside", "back\\slash", "", "NULL",
                                "{brace}"};
  boost::json::value doc = {{"name", "<b>&co"}, {"n", 1.5}, {"list", boost::json::array{1, nullptr}}};
  std::string hostile = "'); DROP TABLE pg_class; --";
  core::Time at{1700000000, 123456789};
  std::optional<int64_t> absent;

  auto row = Await(pool->QueryRow(
      "SELECT $1::text, $2::int8, $3::float8, $4::bool, $5::timestamptz, $6::text[], $7::jsonb, $8::text, "
      "$9::int8, $10::uuid::text, $11::text, $12::text[]",
      hostile, int64_t{-9007199254740993}, 0.1, false, at, list, doc, std::nullopt, absent,
      "6F1C2B3A-0000-4000-8000-00000000ABCD", std::optional<std::string>("set"), std::vector<std::string>{}));
  ASSERT_TRUE(row.has_value()) << row.error().text;
  EXPECT_EQ(row->String(0), hostile);
  EXPECT_EQ(row->Int(1), -9007199254740993);
  EXPECT_EQ(row->Double(2), 0.1);
  EXPECT_FALSE(row->Bool(3));
  // timestamptz keeps microseconds, so the last three digits of 123456789 ns are lost.
  EXPECT_EQ(row->Time(4), (core::Time{1700000000, 123456000}));
  EXPECT_EQ(row->TextArray(5), list);
  // jsonb reorders the keys, but object equality in Boost.JSON ignores key order.
  EXPECT_EQ(*row->Json(6), doc);
  EXPECT_TRUE(row->IsNull(7));
  // A bare nullopt and an empty optional both arrive as SQL NULL.
  EXPECT_TRUE(row->IsNull(8));
  EXPECT_EQ(row->String(9), "6f1c2b3a-0000-4000-8000-00000000abcd");
  EXPECT_EQ(row->String(10), "set");
  // An empty vector is bound as an empty array, not as NULL.
  EXPECT_EQ(row->Raw(11), "{}");
}

TEST_F(RowsTest, RowsIterateAndOutliveTheirSet) {
  std::vector<db::Row> kept;
  {
    auto rows = Await(pool->Query("SELECT g, g * 10 FROM generate_series(1, 3) g ORDER BY g"));
    ASSERT_TRUE(rows.has_value()) << rows.error().text;
    EXPECT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->Affected(), 3);
    // Copies the rows, because the set is destroyed at the end of this block and they are read
    // after it.
    for (const db::Row& r : *rows) kept.push_back(r);
  }
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[2].Int(0), 3);
  EXPECT_EQ(kept[2].Int(1), 30);
}

}  // namespace
