#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <boost/json.hpp>

#include "core/json.h"

namespace {

// Writes one value through both destinations of the writer.
struct Written {
  std::string text;          // json::Writer
  boost::json::value value;  // json::ValueBuilder
};

template <class Fn>
Written writeBoth(Fn fn) {
  Written out;
  json::Writer w(out.text);
  fn(w);
  json::ValueBuilder b;
  fn(b);
  out.value = b.Take();
  return out;
}

core::Time at(int64_t unixNano) { return core::Time::FromUnixNano(unixNano); }

}  // namespace

// Every scalar the records carry, through the writer, must read exactly as
// the boost::json value the records used to build, serialised by our
// serializer: the answers stay byte for byte what they were.
TEST(JsonStreamWriter, ScalarsReadAsTheValueSerializerWritesThem) {
  using V = boost::json::value;
  using Fn = std::function<void(json::Writer&, json::ValueBuilder&)>;
  struct Case {
    const char* name;
    Fn write;
    V old;
  };
  auto both = [](auto f) -> Fn { return [f](json::Writer& w, json::ValueBuilder& b) { f(w), f(b); }; };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string nul("a\0b", 3);
  std::vector<Case> cases = {
      {"empty text", both([](auto& w) { w.Value(""); }), V("")},
      {"quote, backslash, slash", both([](auto& w) { w.Value("\"\\/"); }), V("\"\\/")},
      {"control characters", both([](auto& w) { w.Value("\n\r\t\b\f\x01\x1f\x7f"); }),
       V("\n\r\t\b\f\x01\x1f\x7f")},
      {"embedded NUL", both([&](auto& w) { w.Value(nul); }), V(boost::json::string(nul))},
      {"markup", both([](auto& w) { w.Value("<script>&amp;</script>"); }), V("<script>&amp;</script>")},
      {"UTF-8", both([](auto& w) { w.Value("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"); }),
       V("\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80")},
      {"line separators", both([](auto& w) { w.Value("a\xe2\x80\xa8" "b\xe2\x80\xa9"); }),
       V("a\xe2\x80\xa8" "b\xe2\x80\xa9")},
      {"invalid UTF-8", both([](auto& w) { w.Value("\xff\xc3 \xc0\xaf\xed\xa0\x80"); }),
       V("\xff\xc3 \xc0\xaf\xed\xa0\x80")},
      {"int64 limits", both([](auto& w) {
         w.BeginArray().Value(std::numeric_limits<int64_t>::min()).Value(std::numeric_limits<int64_t>::max());
         w.Value(0).Value(-1).EndArray();
       }),
       V(boost::json::array{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 0, -1})},
      {"uint64 max", both([](auto& w) { w.Value(std::numeric_limits<uint64_t>::max()); }),
       V(std::numeric_limits<uint64_t>::max())},
      {"doubles", both([&](auto& w) {
         w.BeginArray();
         for (double d : {0.0, -0.0, 2.5, 0.1, 1e21, 1e20, 1e-7, 1e-6, 1e300, 123456789.125, nan, inf, -inf})
           w.Value(d);
         w.EndArray();
       }),
       V(boost::json::array{0.0, -0.0, 2.5, 0.1, 1e21, 1e20, 1e-7, 1e-6, 1e300, 123456789.125, nan, inf, -inf})},
      {"bools and null", both([](auto& w) { w.BeginArray().Value(true).Value(false).Null().EndArray(); }),
       V(boost::json::array{true, false, nullptr})},
      {"timestamps", both([](auto& w) {
         w.BeginArray().Value(core::Time{}).Value(at(1'700'000'000'123'456'789)).Value(at(1'700'000'000'100'000'000));
         w.Value(at(0)).EndArray();
       }),
       V(boost::json::array{core::FormatRFC3339(core::Time{}), core::FormatRFC3339(at(1'700'000'000'123'456'789)),
                            core::FormatRFC3339(at(1'700'000'000'100'000'000)), core::FormatRFC3339(at(0))})},
      {"optionals", both([](auto& w) {
         w.BeginArray().Value(std::optional<std::string>{}).Value(std::optional<int64_t>{7});
         w.Value(std::optional<std::vector<std::string>>{}).EndArray();
       }),
       V(boost::json::array{nullptr, 7, nullptr})},
  };
  for (const auto& c : cases) {
    std::string text;
    json::Writer w(text);
    json::ValueBuilder b;
    c.write(w, b);
    const std::string want = json::Serialize(c.old);
    EXPECT_EQ(text, want) << c.name;
    EXPECT_EQ(json::Serialize(b.Take()), want) << c.name;
  }
}

// Commas come from one flag: every nesting of empty and full containers,
// keys and values must still be punctuated like the serializer's output.
TEST(JsonStreamWriter, NestingAndEmptyContainersArePunctuatedAsSerialised) {
  boost::json::object meta;
  meta["zeta"] = 1;
  meta["alpha"] = boost::json::object{{"y", 1}, {"b", 2}};
  const boost::json::value metaValue = meta;

  auto out = writeBoth([&](auto& w) {
    w.BeginObject();
    w.Field("empty_list", std::vector<std::string>{});
    w.Field("empty_object", boost::json::object{});
    w.Key("nested").BeginArray();
    w.BeginObject().EndObject();
    w.BeginArray().EndArray();
    w.BeginObject().Field("a", std::vector<std::string>{"x", "y"}).Field("b", nullptr).EndObject();
    w.EndArray();
    w.Field("as_built", metaValue);
    w.Field("sorted", json::SortedMap{meta});
    w.Field("last", "\"k\"");
    w.EndObject();
  });

  boost::json::object old;
  old["empty_list"] = boost::json::array{};
  old["empty_object"] = boost::json::object{};
  old["nested"] = boost::json::array{boost::json::object{}, boost::json::array{},
                                     boost::json::object{{"a", boost::json::array{"x", "y"}}, {"b", nullptr}}};
  old["as_built"] = metaValue;
  old["sorted"] = json::SortedKeys(metaValue);
  old["last"] = "\"k\"";
  const std::string want = json::Serialize(old);
  EXPECT_EQ(out.text, want);
  EXPECT_EQ(json::Serialize(out.value), want);
  EXPECT_NE(want.find(R"("sorted":{"alpha":{"b":2,"y":1},"zeta":1})"), std::string::npos);
}
