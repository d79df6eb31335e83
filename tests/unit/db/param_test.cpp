#include "db/param.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

namespace {

std::string text(const db::Param& p) { return p.IsNull() ? "<NULL>" : p.CStr(); }

TEST(Param, ScalarsAsPostgresReadsThem) {
  struct Case {
    db::Param in;
    const char* want;
  } cases[] = {
      {std::string("abc"), "abc"},
      {std::string_view("sv"), "sv"},
      {"lit", "lit"},
      {static_cast<const char*>(nullptr), "<NULL>"},
      {true, "true"},
      {false, "false"},
      {-42, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nullopt, "<NULL>"},
      {std::optional<int>(), "<NULL>"},
      {std::optional<std::string>("x"), "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.in), c.want);
}

TEST(Param, TimeIsUtcCutToMicroseconds) {
  core::Time t{1700000000, 123456789};  // 2023-11-14T22:13:20.123456789Z
  EXPECT_EQ(text(t), "2023-11-14T22:13:20.123456Z");
  EXPECT_EQ(text(core::Time{1700000000, 999}), "2023-11-14T22:13:20Z");
}

TEST(Param, TextArrayQuotesEveryElement) {
  struct Case {
    std::vector<std::string> in;
    const char* want;
  } cases[] = {
      {{}, "{}"},
      {{""}, R"({""})"},
      {{"a", "b c"}, R"({"a","b c"})"},
      {{"NULL", "x,y", "{z}"}, R"({"NULL","x,y","{z}"})"},
      {{R"(q"uote)", R"(back\slash)"}, R"({"q\"uote","back\\slash"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::TextArrayLiteral(c.in), c.want);
}

TEST(Param, JsonUsesOurWriter) {
  boost::json::value v = {{"b", 2.5}, {"a", boost::json::array{1, nullptr}}};
  EXPECT_EQ(text(v), R"({"b":2.5,"a":[1,null]})");
}

}  // namespace
