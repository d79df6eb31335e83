/*
 * Pins the exact text of the JSON writer, since number form, key order and escapes are all part of
 * the output. Values go through Serialize, AppendString or AppendSorted, and the result is
 * compared as a whole string.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

// Plain digits are used up to 1e20 and down to 0.000001; 1e21 and 1e-7 switch to an exponent.
TEST(JsonWriter, NumbersReadAsWritten) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {{2.5, "2.5"}, {0, "0"}, {-1, "-1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456.789, "123456.789"}, {1e100, "1e+100"}};
  for (const auto& c : cases) EXPECT_EQ(json::Serialize(boost::json::value(c.in)), c.out) << c.in;
}

TEST(JsonWriter, KeepsKeyOrderAndEscapesMarkup) {
  boost::json::object o;
  o["z"] = 1;
  o["a"] = "<b>&\"\n\x01";
  o["m"] = boost::json::array{true, nullptr};
  EXPECT_EQ(json::Serialize(o), R"({"z":1,"a":"\u003cb\u003e\u0026\"\n\u0001","m":[true,null]})");
}

// The stray byte becomes an escaped replacement character, while the valid two-byte letter passes
// through unchanged.
TEST(JsonWriter, ReplacesInvalidUtf8) {
  EXPECT_EQ(json::Serialize(boost::json::value("a\xff" "b\xc3\xa9")), "\"a\\ufffdb\xc3\xa9\"");
}

// Plain runs are copied whole: escapes at either end of a text and between
// runs must still land in place.
TEST(JsonWriter, EscapesAtRunEdges) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\\both ends\\", R"("\\both ends\\")"},
      {"a\x7f" "b", "\"a\x7f" "b\""},
      {"x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"<>", R"("\u003c\u003e")"},
  };
  for (const auto& c : cases) {
    std::string out;
    json::AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

// Keys are sorted at every depth but arrays keep their order. The first check only shows that both
// routes agree; the second fixes the text itself.
TEST(JsonWriter, SortedWritingMatchesTheSortedCopy) {
  auto v = boost::json::parse(R"({"z":{"b":[{"y":1,"x":2}],"a":null},"m":"<","a":[3,{"d":1,"c":2.5}]})");
  std::string out;
  json::AppendSorted(out, v);
  EXPECT_EQ(out, json::Serialize(json::SortedKeys(v)));
  EXPECT_EQ(out, R"({"a":[3,{"c":2.5,"d":1}],"m":"\u003c","z":{"a":null,"b":[{"x":2,"y":1}]}})");
}
