#include "db/conninfo.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdint>
#include <charconv>
#include <chrono>

#include <libpq-fe.h>

#include "core/text.h"

namespace db {

namespace {

constexpr std::string_view kPoolMaxConns = "pool_max_conns";

bool isURL(std::string_view s) { return s.starts_with("postgresql://") || s.starts_with("postgres://"); }

std::string trimmed(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

// URL form: drop pool_max_conns=... from the query part.
std::string stripURL(const std::string& url, std::optional<std::string>* max_conns) {
  auto q = url.find('?');
  if (q == std::string::npos) return url;
  std::string out = url.substr(0, q);
  std::string_view query = std::string_view(url).substr(q + 1);
  // The first item kept gets '?' and later ones '&'. From ?pool_max_conns=5&sslmode=require this
  // leaves ?sslmode=require, and if nothing is kept no '?' remains.
  char sep = '?';
  while (true) {
    auto amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    auto eq = item.find('=');
    // Names are compared as written, without percent decoding. A name without "=" stores an empty
    // text, which ParseConnInfo then refuses, and a repeated setting overwrites the earlier one.
    if (item.substr(0, eq) == kPoolMaxConns) {
      *max_conns = std::string(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
    } else if (!item.empty()) {
      out += sep;
      out += item;
      sep = '&';
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// key=value form, tokenised the way libpq does it: blanks around "=",
// values bare (backslash escapes) or in single quotes. nullopt when the
// text does not follow that shape; libpq then tells why.
std::optional<std::string> stripKeyValue(std::string_view s, std::optional<std::string>* max_conns) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i == s.size()) break;
    size_t ks = i;
    while (i < s.size() && !blank(s[i]) && s[i] != '=') ++i;
    std::string_view key = s.substr(ks, i - ks);
    while (i < s.size() && blank(s[i])) ++i;
    // Running out of text is fine only between settings; a name without "=", or "=" without a
    // name, fails.
    if (i == s.size() || s[i] != '=' || key.empty()) return std::nullopt;
    ++i;
    while (i < s.size() && blank(s[i])) ++i;
    std::string value;
    // Blanks after "=" are already skipped, so "host= db" gives db, while "host=" at the end of
    // the text gives an empty value.
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        // A backslash takes the next character literally, so an escaped quote does not close the
        // value.
        if (c == '\\' && i < s.size()) {
          value += s[i++];
        } else if (c == '\'') {
          closed = true;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && !blank(s[i])) {
        // A backslash that is the last character has nothing to escape and is kept as itself.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        value += s[i++];
      }
    }
    if (key == kPoolMaxConns) {
      *max_conns = value;
      continue;
    }
    // Every kept setting is written again in quotes with quotes and backslashes escaped, because
    // `value` has lost its original escaping. A bare a\'b is read as a'b and written as 'a\'b',
    // which libpq reads back as the same value.
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out;
}

// The whole text must be digits: "10x", "+5", " 5", "0" and an empty text all give nullopt, as
// does a number too large for int.
std::optional<int> positiveInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

// Parses the string a second time only to obtain libpq's explanation. Should libpq accept it after
// all, the options are freed and a general message is used. The message is copied before PQfreemem
// releases it.
core::Error libpqParseError(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (opts != nullptr) PQconninfoFree(opts);
  std::string text = err != nullptr ? trimmed(err) : "invalid connection string";
  if (err != nullptr) PQfreemem(err);
  return core::Error{text, {}};
}

// What libpq accepts when it parses a string but only checks when it
// connects. Checked here, with libpq's own texts, so that a string that
// can never connect stops the start instead of failing every statement.
constexpr std::array<std::string_view, 6> kIntOptions = {
    "connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
    "tcp_user_timeout"};

// An option that takes one of a fixed set of words; `anyCase` says whether letter case is ignored
// when comparing.
struct Choice {
  std::string_view option;
  std::vector<std::string_view> values;
  bool anyCase;
};

const std::vector<Choice>& choices() {
  static const std::vector<Choice> c = {
      {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}, false},
      {"gssencmode", {"disable", "prefer", "require"}, false},
      {"channel_binding", {"disable", "prefer", "require"}, false},
      {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}, false},
      {"ssl_min_protocol_version", {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, true},
      {"ssl_max_protocol_version", {"TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3"}, true},
  };
  return c;
}

bool sameText(std::string_view a, std::string_view b, bool anyCase) {
  if (!anyCase) return a == b;
  return core::EqualFoldASCII(a, b);
}

// A decimal integer with optional blanks around it, as libpq reads one.
std::optional<long> intValue(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // from_chars accepts a minus sign but no plus, so the plus is removed first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The value is read as long and then held to 32 bits, so 2147483648 is refused even where long
  // is wider.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > INT32_MAX || v < INT32_MIN)
    return std::nullopt;
  return v;
}

// Empty items are kept, so the count is always the number of commas plus one: "a,,b" gives three
// and an empty text gives one. The host and port counts below rely on this. The views point into
// the caller's text.
std::vector<std::string_view> commaList(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

core::Status checkOptions(const ConnInfo& info) {
  // An empty value counts as not set, so the checks below skip it. The result is a view into
  // `info`.
  auto valueOf = [&](std::string_view key) -> std::optional<std::string_view> {
    for (size_t i = 0; i < info.keywords.size(); ++i)
      if (info.keywords[i] == key && !info.values[i].empty()) return std::string_view(info.values[i]);
    return std::nullopt;
  };
  for (auto key : kIntOptions) {
    if (auto v = valueOf(key); v && !intValue(*v))
      return core::Failf("invalid integer value \"{}\" for connection option \"{}\"", *v, key);
  }
  for (const auto& c : choices()) {
    auto v = valueOf(c.option);
    if (!v) continue;
    bool known = std::any_of(c.values.begin(), c.values.end(),
                             [&](std::string_view want) { return sameText(*v, want, c.anyCase); });
    if (!known) return core::Failf("invalid {} value: \"{}\"", c.option, *v);
  }

  // Hosts: as many as hostaddr, else host, lists; one when neither is set.
  auto host = valueOf("host"), hostaddr = valueOf("hostaddr");
  // hostaddr decides the count when both are given, and host must then list as many names.
  size_t hosts = hostaddr ? commaList(*hostaddr).size() : host ? commaList(*host).size() : 1;
  if (host && hostaddr && commaList(*host).size() != hosts)
    return core::Failf("could not match {} host names to {} hostaddr values", commaList(*host).size(), hosts);
  if (auto port = valueOf("port")) {
    auto ports = commaList(*port);
    // A single port serves all hosts; otherwise ports pair with hosts by position. With hosts
    // "a,b", "5432" and "5432,5433" pass, but three ports fail.
    if (ports.size() != 1 && ports.size() != hosts)
      return core::Failf("could not match {} port numbers to {} hosts", ports.size(), hosts);
    for (auto p : ports) {
      if (p.empty()) continue;  // that host's default port
      auto n = intValue(p);
      if (!n) return core::Failf("invalid integer value \"{}\" for connection option \"port\"", p);
      if (*n < 1 || *n > 65535) return core::Failf("invalid port number: \"{}\"", p);
    }
  }
  return {};
}

}  // namespace

core::Result<std::string> StripPoolSettings(const std::string& conninfo, std::optional<std::string>* max_conns) {
  if (isURL(conninfo)) return stripURL(conninfo, max_conns);
  auto kv = stripKeyValue(conninfo, max_conns);
  // The message comes from the untouched string, so it describes what the caller wrote.
  if (!kv) return std::unexpected(libpqParseError(conninfo));
  return *kv;
}

core::Result<ConnInfo> ParseConnInfo(const std::string& conninfo) {
  std::optional<std::string> maxText;
  auto stripped = StripPoolSettings(conninfo, &maxText);
  if (!stripped) return std::unexpected(stripped.error());

  ConnInfo info;
  if (maxText) {
    info.max_conns = positiveInt(*maxText);
    // A setting that is present but unusable stops here and is not treated as absent.
    if (!info.max_conns) return core::Failf("invalid pool_max_conns {:?}: want a positive integer", *maxText);
  }

  // On failure libpq returns null and may set `err`, which the caller must free; a null `err`
  // means it ran out of memory.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(stripped->c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? trimmed(err) : "out of memory";
    if (err != nullptr) PQfreemem(err);
    return core::Fail(std::move(text));
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    // libpq lists every option it knows, with null for those the string did not set. Both lists
    // grow together below, so index i in one belongs to index i in the other, as checkOptions
    // expects.
    if (o->val == nullptr) continue;
    info.keywords.emplace_back(o->keyword);
    info.values.emplace_back(o->val);
    if (std::string_view(o->keyword) == "connect_timeout") {
      // Zero and negative values leave info.connect_timeout as it was. Text that is not a number
      // does too, and checkOptions then reports it.
      if (auto secs = positiveInt(o->val)) info.connect_timeout = std::chrono::seconds(*secs);
    }
  }
  // Freed before the checks, so their early return has nothing left to release.
  PQconninfoFree(opts);
  if (auto st = checkOptions(info); !st) return std::unexpected(st.error());
  return info;
}

}  // namespace db
