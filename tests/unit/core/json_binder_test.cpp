// The JSON binder's rules, in the words of request bodies. The words of the
// agent's reports and of the event envelope are checked by their decoders'
// tests (models/metrics_test, events/event_test).

#include "core/json_binder.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

// The name and size start with values of their own, so a test can see whether the binder left a
// field alone.
struct Record {
  std::string name = "kept";
  int64_t size = 7;
  uint64_t bytes = 0;
  double ratio = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::optional<boost::json::object> extra;
};

// Binds every field in a fixed order. That order decides which failure is reported when several
// fields are wrong.
core::Status bind(const char* text, Record& r) {
  auto o = boost::json::parse(text).as_object();
  json::Binder b(o);
  b.Str("name", r.name, true)
      .Int("size", r.size, false, std::pair<int64_t, int64_t>{1, 10})
      .Uint("bytes", r.bytes)
      .Double("ratio", r.ratio)
      .Bool("on", r.on)
      .StrList("tags", r.tags)
      .OptObject("extra", r.extra);
  return b.Result();
}

// A null key leaves the field as it was, but a null inside a list becomes an empty string. A whole
// number is accepted for a double.
TEST(JsonBinder, NullAndMissingKeysKeepTheValueUnknownKeysAreIgnored) {
  Record r;
  ASSERT_TRUE(bind(R"({"name":null,"other":[1],"tags":["a",null],"ratio":2,"extra":null})", r));
  EXPECT_EQ(r.name, "kept");
  EXPECT_EQ(r.size, 7);
  EXPECT_EQ(r.ratio, 2.0);
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", ""}));
  EXPECT_FALSE(r.extra);
}

// A required field is judged by the value it ends up with: {"size":1.5} lacks a name, yet the
// record's "kept" satisfies the rule and the size is reported. 9223372036854775808 is one above
// the int64 maximum, so it fails as a non-integer before any range check.
TEST(JsonBinder, TheFirstFailureIsKept) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":""})", R"(field "name" is required)"},
      {R"({"name":1,"size":"x"})", R"(field "name" must be a string)"},
      {R"({"size":1.5})", R"(field "size" must be an integer)"},
      {R"({"size":9223372036854775808})", R"(field "size" must be an integer)"},
      {R"({"size":11})", R"(field "size" must be between 1 and 10)"},
      {R"({"bytes":-1})", R"(field "bytes" must be an unsigned 64-bit integer)"},
      {R"({"ratio":"1"})", R"(field "ratio" must be a number)"},
      {R"({"on":1})", R"(field "on" must be a boolean)"},
      {R"({"tags":["a",2]})", R"(field "tags" must be a list of strings)"},
      {R"({"extra":[]})", R"(field "extra" must be an object)"},
  };
  for (const auto& [text, want] : cases) {
    Record r;
    auto st = bind(text, r);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().text, want) << text;
  }
}

// The path is built from nested keys and zero-based list positions, so the second element's n is
// "outer.list[1].n".
TEST(JsonBinder, NestedFailuresNameTheirPathInTheCallersWords) {
  constexpr json::BindTexts texts{.wrongType = "{} wants {}"};
  auto o = boost::json::parse(R"({"outer":{"list":[{"n":1},{"n":"2"}]}})").as_object();
  json::Binder b(o, texts);
  std::optional<std::vector<int64_t>> seen;
  b.Inner("outer", [&](json::Binder& outer) {
    std::optional<std::vector<int64_t>> items;
    outer.ObjectList("list", items, [](json::Binder& item, int64_t& n) { item.Int("n", n); });
    // Copies the list out of the callback, where items would otherwise end, to show that one bad
    // element leaves it unset even though the first was good.
    seen = items;
  });
  ASSERT_FALSE(b.Result());
  EXPECT_EQ(b.Result().error().text, "outer.list[1].n wants an integer");
  EXPECT_FALSE(seen) << "a list with a bad element is not set";
}

}  // namespace
