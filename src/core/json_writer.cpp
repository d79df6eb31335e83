/*
 * Holds the two destinations' larger methods: one appends text and tracks commas with a flag, the
 * other grows a value tree through a stack of open containers.
 */
#include "core/json_writer.h"

#include <charconv>

#include "core/json.h"

namespace json {

Writer& Writer::Key(std::string_view k) {
  sep();
  AppendString(out_, k);
  out_ += ':';
  // The value after the colon must not get a comma; writing it sets the flag again.
  comma_ = false;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  char buf[24];
  return raw(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
}

Writer& Writer::UInt(uint64_t v) {
  char buf[24];
  return raw(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
}

Writer& Writer::Double(double v) {
  sep();
  AppendDouble(out_, v);
  comma_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  sep();
  AppendString(out_, s);
  comma_ = true;
  return *this;
}

Writer& Writer::Time(const core::Time& t) {
  // The text has nothing to escape: digits, '-', ':', '.', 'T', 'Z', '+'.
  sep();
  out_ += '"';
  core::AppendRFC3339(out_, t);
  out_ += '"';
  comma_ = true;
  return *this;
}

Writer& Writer::Json(const boost::json::value& v) {
  sep();
  AppendTo(out_, v);
  comma_ = true;
  return *this;
}

Writer& Writer::Json(const boost::json::object& o) {
  sep();
  AppendTo(out_, o);
  comma_ = true;
  return *this;
}

Writer& Writer::Sorted(const boost::json::object& o) {
  sep();
  AppendSorted(out_, o);
  comma_ = true;
  return *this;
}

// Stores the value at the root, at the end of the open array or under the last key, and returns
// its address for the stack. Growing an array may move its elements, but only the innermost open
// container grows, and none of its children is on the stack then.
boost::json::value* ValueBuilder::place(boost::json::value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  boost::json::value& top = *stack_.back();
  if (top.is_array()) {
    auto& a = top.get_array();
    a.push_back(std::move(v));
    return &a.back();
  }
  // A repeated key replaces the earlier value.
  auto& slot = top.get_object()[key_];
  slot = std::move(v);
  return &slot;
}

ValueBuilder& ValueBuilder::Time(const core::Time& t) { return put(boost::json::string(core::FormatRFC3339(t))); }

ValueBuilder& ValueBuilder::Sorted(const boost::json::object& o) { return put(SortedKeys(o)); }

boost::json::object ValueBuilder::TakeObject() {
  if (!root_.is_object()) return {};
  return std::move(root_.get_object());
}

}  // namespace json
