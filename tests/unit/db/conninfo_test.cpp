#include "db/conninfo.h"

#include <gtest/gtest.h>

#include "db/pool.h"

namespace {

std::string valueOf(const db::ConnInfo& info, std::string_view key) {
  for (size_t i = 0; i < info.keywords.size(); ++i) {
    if (info.keywords[i] == key) return info.values[i];
  }
  return "<unset>";
}

TEST(ConnInfo, TakesOutPoolMaxConns) {
  struct Case {
    const char* in;
    const char* stripped;
    const char* max;
  } cases[] = {
      {"postgres://u@h:5/d?pool_max_conns=7", "postgres://u@h:5/d", "7"},
      {"postgres://u@h/d?sslmode=disable&pool_max_conns=3&application_name=x",
       "postgres://u@h/d?sslmode=disable&application_name=x", "3"},
      {"postgresql://h/d?a=1", "postgresql://h/d?a=1", ""},
      {"host=h pool_max_conns=9 dbname=d", "host='h' dbname='d'", "9"},
      {"host = h  pool_max_conns = 2  dbname = 'my db'", "host='h' dbname='my db'", "2"},
      {R"(password='a\'b c' pool_max_conns='5')", R"(password='a\'b c')", "5"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> max;
    auto got = db::StripPoolSettings(c.in, &max);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
    EXPECT_EQ(*got, c.stripped) << c.in;
    EXPECT_EQ(max.value_or(""), c.max) << c.in;
  }
}

TEST(ConnInfo, ParsesBothForms) {
  auto url = db::ParseConnInfo(
      "postgres://alice:s%40cret@db.local:6432/app?sslmode=disable&pool_max_conns=12&connect_timeout=3");
  ASSERT_TRUE(url.has_value()) << url.error().text;
  EXPECT_EQ(valueOf(*url, "host"), "db.local");
  EXPECT_EQ(valueOf(*url, "port"), "6432");
  EXPECT_EQ(valueOf(*url, "password"), "s@cret");
  EXPECT_EQ(valueOf(*url, "pool_max_conns"), "<unset>");
  EXPECT_EQ(url->max_conns, 12);
  EXPECT_EQ(url->connect_timeout, std::chrono::seconds(3));

  auto kv = db::ParseConnInfo("host=/tmp port=5432 user=postgres");
  ASSERT_TRUE(kv.has_value()) << kv.error().text;
  EXPECT_EQ(valueOf(*kv, "host"), "/tmp");
  EXPECT_FALSE(kv->max_conns.has_value());
  EXPECT_FALSE(kv->connect_timeout.has_value());
}

TEST(ConnInfo, ReportsBadStrings) {
  struct Case {
    const char* in;
    const char* want;  // part of the error text
  } cases[] = {
      {"postgres://h/d?pool_max_conns=0", "pool_max_conns"},
      {"host=h pool_max_conns=many", "pool_max_conns"},
      {"host=h nosuchoption=1", "invalid connection option \"nosuchoption\""},
      {"hostonly", "missing \"=\" after \"hostonly\""},
      {"postgres://h/d?nosuch=1", "invalid URI query parameter"},
  };
  for (const auto& c : cases) {
    auto got = db::ParseConnInfo(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_NE(got.error().text.find(c.want), std::string::npos) << got.error().text;
  }
}

// Strings that libpq parses but could never connect with: the start-up
// must stop on them, with libpq's own words. The good ones beside them
// show where each rule ends.
TEST(ConnInfo, RefusesWhatLibpqWouldOnlyRefuseWhenConnecting) {
  struct Case {
    const char* in;
    const char* want;  // the whole error text; "" when the string is good
  } cases[] = {
      {"postgres://u@127.0.0.1:abc/d", R"(invalid integer value "abc" for connection option "port")"},
      {"postgres://u@127.0.0.1:70000/d", R"(invalid port number: "70000")"},
      {"postgres://u@127.0.0.1:0/d", R"(invalid port number: "0")"},
      {"host=h port=5432x", R"(invalid integer value "5432x" for connection option "port")"},
      {"postgres://u@h/d?sslmode=bogus", R"(invalid sslmode value: "bogus")"},
      {"postgres://u@h/d?sslmode=DISABLE", R"(invalid sslmode value: "DISABLE")"},
      {"postgres://u@h/d?target_session_attrs=master", R"(invalid target_session_attrs value: "master")"},
      {"postgres://u@h/d?gssencmode=always", R"(invalid gssencmode value: "always")"},
      {"postgres://u@h/d?channel_binding=yes", R"(invalid channel_binding value: "yes")"},
      {"postgres://u@h/d?ssl_min_protocol_version=SSLv3", R"(invalid ssl_min_protocol_version value: "SSLv3")"},
      {"postgres://u@h/d?connect_timeout=soon", R"(invalid integer value "soon" for connection option "connect_timeout")"},
      {"host=h keepalives_idle=1m", R"(invalid integer value "1m" for connection option "keepalives_idle")"},
      {"host=a,b port=1,2,3", "could not match 3 port numbers to 2 hosts"},
      {"host=a,b hostaddr=127.0.0.1", "could not match 2 host names to 1 hostaddr values"},
      // good
      {"postgres://u@127.0.0.1:65535/d?sslmode=verify-full&target_session_attrs=read-write", ""},
      {"postgres://u@h/d?ssl_min_protocol_version=tlsv1.2&connect_timeout=%205", ""},
      {"host=a,b port=5432,", ""},
      {"host=a,b,c port=6432", ""},
      {"host=/var/run/postgresql dbname=d", ""},
  };
  for (const auto& c : cases) {
    auto got = db::ParseConnInfo(c.in);
    if (*c.want == '\0') {
      EXPECT_TRUE(got.has_value()) << c.in << ": " << got.error().text;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text, c.want) << c.in;
  }
}

TEST(ConnInfo, PoolSizeComesFromStringThenOptions) {
  auto fromString = db::Pool::Create("host=/tmp pool_max_conns=3");
  ASSERT_TRUE(fromString.has_value());
  EXPECT_EQ((*fromString)->MaxConns(), 3);
  auto fromOptions = db::Pool::Create("host=/tmp pool_max_conns=3", db::PoolOptions{.max_conns = 5});
  ASSERT_TRUE(fromOptions.has_value());
  EXPECT_EQ((*fromOptions)->MaxConns(), 5);
  auto byDefault = db::Pool::Create("host=/tmp");
  ASSERT_TRUE(byDefault.has_value());
  EXPECT_GE((*byDefault)->MaxConns(), 4);
}

}  // namespace
