/*
 * Turns Boost.JSON values into compact text appended to a caller's string. The walk is recursive:
 * containers call back into the value writer for their elements, and a `sorted` flag handed down
 * unchanged decides whether objects list their members in stored order or by key. Strings and keys
 * share one escaper, and doubles have their own formatter. The output string is not cleared first,
 * so pieces can be appended one after another.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>
#include <cmath>

#include <boost/json.hpp>

#include "core/utf8.h"

namespace json {
namespace {

size_t utf8Len(std::string_view s, size_t i) { return core::Utf8SequenceLength(s, i); }

// Bytes written as they are: printable ASCII other than the quote, the
// backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 256> kPlain = [] {
  // Bytes from 0x80 up stay false, so that a plain run in AppendString stops at them and their
  // UTF-8 form gets checked.
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain runs go in whole: most texts are nothing else.
    size_t run = i;
    while (run < s.size() && kPlain[static_cast<unsigned char>(s[run])]) ++run;
    // Past this block, s[i] is a byte that needs an escape or a UTF-8 check; a text that ends with
    // its plain run leaves the loop here.
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = utf8Len(s, i);
      // Not a valid sequence: one replacement stands for this single byte and the scan resumes at
      // the next, so a valid character right behind it is kept.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        // The mask 0xFE ignores the lowest bit, so one test admits both E2 80 A8 (U+2028) and E2
        // 80 A9 (U+2029); the last byte tells them apart here.
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.data() + i, n);
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {  // not representable in JSON
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // The magnitude is tested, so the sign plays no part, and zero is kept out of the exponent form.
  // The bounds also keep the fixed form short: at most 21 whole digits, or five zeros between the
  // point and the first digit, which fits `buf` with room to spare.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d,
                    exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (exp) {
    // "1e-07" -> "1e-7": no leading zero in a two-digit exponent.
    size_t e = text.find('e');
    // Four characters from the 'e' on mean a sign and two digits. For "1e-07" e is 1 and text[3]
    // is '0', so "1e-" and "7" are written; "1e+21" and "1e-100" stay as they are.
    if (e != std::string_view::npos && e + 3 < text.size() + 1 && text.size() - e == 4 &&
        text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

namespace {

void appendValue(std::string& out, const boost::json::value& v, bool sorted);
void appendObject(std::string& out, const boost::json::object& o, bool sorted);

void appendMember(std::string& out, const boost::json::key_value_pair& kv, bool sorted) {
  AppendString(out, kv.key());
  out += ':';
  appendValue(out, kv.value(), sorted);
}

void appendValue(std::string& out, const boost::json::value& v, bool sorted) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: {
      // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
      // out of room.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
      out.append(buf, r.ptr);
      break;
    }
    case boost::json::kind::double_: AppendDouble(out, v.get_double()); break;
    case boost::json::kind::string: AppendString(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e, sorted);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: appendObject(out, v.get_object(), sorted); break;
  }
}

void appendObject(std::string& out, const boost::json::object& o, bool sorted) {
  out += '{';
  if (sorted) {
    // Sorts pointers, so that no member is copied; they hold because `o` does not change
    // meanwhile. Keys are unique within an object, so the order is fully determined although
    // std::sort is not stable.
    std::vector<const boost::json::key_value_pair*> items;
    items.reserve(o.size());
    for (const auto& kv : o) items.push_back(&kv);
    std::sort(items.begin(), items.end(),
              [](const auto* a, const auto* b) { return a->key() < b->key(); });
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      appendMember(out, *items[i], sorted);
    }
  } else {
    bool first = true;
    for (const auto& kv : o) {
      if (!first) out += ',';
      first = false;
      appendMember(out, kv, sorted);
    }
  }
  out += '}';
}

}  // namespace

void AppendTo(std::string& out, const boost::json::value& v) { appendValue(out, v, false); }

void AppendTo(std::string& out, const boost::json::object& o) { appendObject(out, o, false); }

void AppendSorted(std::string& out, const boost::json::value& v) { appendValue(out, v, true); }

void AppendSorted(std::string& out, const boost::json::object& o) { appendObject(out, o, true); }

// A Boost.JSON object iterates in insertion order, so inserting the members by ascending key is
// what makes the copy sorted. Member values go through the other overload, which carries the
// sorting into nested objects and arrays.
boost::json::object SortedKeys(const boost::json::object& o) {
  std::vector<const boost::json::key_value_pair*> items;
  items.reserve(o.size());
  for (const auto& kv : o) items.push_back(&kv);
  std::sort(items.begin(), items.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  boost::json::object out;
  out.reserve(o.size());
  for (const auto* kv : items) out.emplace(kv->key(), SortedKeys(kv->value()));
  return out;
}

// Array elements keep their positions, since order has meaning there; only the objects inside them
// are rearranged. Scalars are copied as they are.
boost::json::value SortedKeys(const boost::json::value& v) {
  if (v.is_object()) return SortedKeys(v.get_object());
  if (v.is_array()) {
    boost::json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(SortedKeys(e));
    return out;
  }
  return v;
}

std::string Serialize(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  AppendTo(out, v);
  return out;
}

}  // namespace json
