#include "db/rows.h"

#include <gtest/gtest.h>

#include "db/param.h"

namespace {

using V = std::vector<std::string>;

TEST(ParseTextArray, ReadsPostgresOutput) {
  struct Case {
    const char* in;
    V want;
  } cases[] = {
      {"{}", {}},
      {"{a}", {"a"}},
      {"{a,b,c}", {"a", "b", "c"}},
      {R"({"a b","x,y",NULL,"NULL",""})", {"a b", "x,y", "", "NULL", ""}},
      {R"({"q\"uote","back\\slash","{br}"})", {R"(q"uote)", R"(back\slash)", "{br}"}},
      {"{null,Null}", {"", ""}},
      {"[0:1]={x,y}", {"x", "y"}},
      // Several escapes in one element, an escaped comma outside quotes,
      // and an empty last element.
      {R"({"a\"b\\c\"",d\,e,})", {R"(a"b\c")", "d,e", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(db::ParseTextArray(c.in), c.want) << c.in;
}

TEST(ParseTextArray, RoundTripsOurLiteral) {
  V in{"", " lead", "trail ", "a\\\"b", "{,}", "NULL", "é"};
  EXPECT_EQ(db::ParseTextArray(db::TextArrayLiteral(in)), in);
}

TEST(ParseTextArray, RefusesWhatIsNotAnArray) {
  for (const char* in : {"", "a,b", "{a", R"({"open})", "{{a},{b}}", R"({"a"b})", R"({"a\})", R"({"a\"})"}) {
    EXPECT_THROW(db::ParseTextArray(in), std::runtime_error) << in;
  }
}

}  // namespace
