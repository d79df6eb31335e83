#pragma once
// Records written as JSON through one layout function per record, for two
// destinations: Writer puts the text straight into an answer buffer (lists
// and record answers: no object per row, no allocation per value), and
// ValueBuilder builds the boost::json value that events, WebSocket payloads
// and composite answers still need. A record's layout is written once,
//
//   template <class W> void WriteJson(W& w, const Site& s) {
//     w.BeginObject();
//     w.Field("id", s.ID);
//     if (s.NodePort) w.Field("node_port", *s.NodePort);
//     w.EndObject();
//   }
//
// and both destinations give the same text as json::Serialize of the value
// (the same escaping, number and time forms).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/time.h"

namespace json {

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// A free-form map (metadata, tags, preferences) written with its keys in
// byte order at every depth, as json::AppendSorted writes it.
struct SortedMap {
  const boost::json::object& value;
};

// The typed calls shared by both destinations; D supplies the primitives
// (BeginObject, EndObject, BeginArray, EndArray, Key, Null, Bool, Int, UInt,
// Double, String, Json, Sorted).
template <class D>
class WriterBase {
 public:
  // A value by its C++ type: bool, integers, floating point, text,
  // core::Time (RFC 3339 in the local offset), nullptr, an optional (null
  // when empty), a vector (an array), a boost::json value or a SortedMap.
  template <class T>
  D& Value(const T& v) {
    D& d = self();
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      d.Bool(v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      d.Null();
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
      d.Int(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<U>) {
      d.UInt(static_cast<uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<U>) {
      d.Double(static_cast<double>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      d.String(std::string_view(v));
    } else if constexpr (std::is_same_v<U, core::Time>) {
      d.Time(v);
    } else if constexpr (std::is_same_v<U, SortedMap>) {
      d.Sorted(v.value);
    } else if constexpr (detail::IsOptional<U>::value) {
      if (v) {
        Value(*v);
      } else {
        d.Null();
      }
    } else if constexpr (detail::IsVector<U>::value) {
      d.BeginArray();
      for (const auto& e : v) Value(e);
      d.EndArray();
    } else if constexpr (requires { WriteJson(d, v); }) {
      WriteJson(d, v);  // a record, through its layout
    } else {
      static_assert(std::is_convertible_v<const T&, const boost::json::value&> ||
                        std::is_same_v<U, boost::json::object> || std::is_same_v<U, boost::json::array>,
                    "no JSON form for this type");
      if constexpr (std::is_same_v<U, boost::json::object>) {
        d.Json(v);
      } else if constexpr (std::is_same_v<U, boost::json::array>) {
        d.Json(boost::json::value(v));
      } else {
        d.Json(v);
      }
    }
    return d;
  }

  template <class T>
  D& Field(std::string_view key, const T& v) {
    self().Key(key);
    return Value(v);
  }

  // The record through its layout function (found by argument-dependent
  // lookup beside the record's type).
  template <class R>
  D& Record(const R& r) {
    WriteJson(self(), r);
    return self();
  }

 private:
  D& self() { return static_cast<D&>(*this); }
};

// Appends JSON text to a string. Commas are placed by one flag: after a
// value (or a closed container) the next key or value needs one; after an
// opening bracket or a key it does not.
class Writer : public WriterBase<Writer> {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  Writer& BeginObject() { return open('{'); }
  Writer& EndObject() { return close('}'); }
  Writer& BeginArray() { return open('['); }
  Writer& EndArray() { return close(']'); }
  Writer& Key(std::string_view k);
  Writer& Null() { return raw("null"); }
  Writer& Bool(bool b) { return raw(b ? "true" : "false"); }
  Writer& Int(int64_t v);
  Writer& UInt(uint64_t v);
  Writer& Double(double v);
  Writer& String(std::string_view s);
  Writer& Time(const core::Time& t);
  Writer& Json(const boost::json::value& v);
  Writer& Json(const boost::json::object& o);
  Writer& Sorted(const boost::json::object& o);
  // Text that is already JSON, as one value.
  Writer& Raw(std::string_view json) { return raw(json); }

  std::string& Out() { return out_; }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  Writer& raw(std::string_view text) {
    sep();
    out_.append(text);
    comma_ = true;
    return *this;
  }
  Writer& open(char bracket) {
    sep();
    out_ += bracket;
    comma_ = false;
    return *this;
  }
  Writer& close(char bracket) {
    out_ += bracket;
    comma_ = true;
    return *this;
  }

  std::string& out_;
  bool comma_ = false;
};

// Builds a boost::json value with the same calls.
class ValueBuilder : public WriterBase<ValueBuilder> {
 public:
  ValueBuilder& BeginObject() { return open(boost::json::object{}); }
  ValueBuilder& EndObject() { return close(); }
  ValueBuilder& BeginArray() { return open(boost::json::array{}); }
  ValueBuilder& EndArray() { return close(); }
  ValueBuilder& Key(std::string_view k) {
    key_.assign(k);
    return *this;
  }
  ValueBuilder& Null() { return put(nullptr); }
  ValueBuilder& Bool(bool b) { return put(b); }
  ValueBuilder& Int(int64_t v) { return put(v); }
  ValueBuilder& UInt(uint64_t v) { return put(v); }
  ValueBuilder& Double(double v) { return put(v); }
  ValueBuilder& String(std::string_view s) { return put(boost::json::string(s)); }
  ValueBuilder& Time(const core::Time& t);
  ValueBuilder& Json(const boost::json::value& v) { return put(v); }
  ValueBuilder& Json(const boost::json::object& o) { return put(boost::json::value(o)); }
  ValueBuilder& Sorted(const boost::json::object& o);

  boost::json::value Take() { return std::move(root_); }
  // The built object; an empty one when the layout wrote something else.
  boost::json::object TakeObject();

 private:
  boost::json::value* place(boost::json::value v);
  ValueBuilder& put(boost::json::value v) {
    place(std::move(v));
    return *this;
  }
  ValueBuilder& open(boost::json::value v) {
    stack_.push_back(place(std::move(v)));
    return *this;
  }
  ValueBuilder& close() {
    stack_.pop_back();
    return *this;
  }

  boost::json::value root_;
  std::vector<boost::json::value*> stack_;  // the open containers, innermost last
  std::string key_;
};

// The record's value form, from its layout function.
template <class R>
boost::json::object ObjectOf(const R& r) {
  ValueBuilder b;
  WriteJson(b, r);
  return b.TakeObject();
}

}  // namespace json

// Instantiates a record's WriteJson for both destinations and defines its
// ToJson (the value form) from it; used once in the record's source file.
#define QM_JSON_RECORD(Type)                                                      \
  template void WriteJson<::json::Writer>(::json::Writer&, const Type&);         \
  template void WriteJson<::json::ValueBuilder>(::json::ValueBuilder&, const Type&); \
  boost::json::object ToJson(const Type& r) { return ::json::ObjectOf(r); }
