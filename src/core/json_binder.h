#pragma once
// Binding of a JSON object into a record: request bodies, the reports the
// node agent posts and the event envelope read back from Redis. Unknown keys
// are ignored, a JSON null or a missing key leaves a field as it is, a value
// of the wrong JSON type fails, and only the presence and range rules that a
// caller states are checked. The first failure is kept; later calls do
// nothing.
//
//   json::Binder b(object);
//   b.Str("name", r.Name, true).Int("size", r.Size);
//   if (auto st = b.Result(); !st) ...

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/error.h"
#include "core/time.h"

namespace json {

// How a binder words its failures. Each reader of JSON answers with its
// own words (a client sees a request body's, the agent its report's), so
// they are a table, not part of the binder. `wrongType` is a format of two
// arguments: the field's path and one of the wanted-type words below.
struct BindTexts {
  std::string_view wrongType = "field \"{}\" must be {}";
  std::string_view required = "field \"{}\" is required";
  std::string_view outOfRange = "field \"{}\" must be between {} and {}";
  std::string_view aString = "a string";
  std::string_view anInteger = "an integer";
  std::string_view anUnsigned = "an unsigned 64-bit integer";
  std::string_view aNumber = "a number";
  std::string_view aBoolean = "a boolean";
  std::string_view anObject = "an object";
  std::string_view aTime = "an RFC 3339 time";
  std::string_view aStringList = "a list of strings";
  std::string_view anObjectList = "a list";
  std::string_view anIntegerList = "a list of integers";
  std::string_view anIntegerItem = "a list of integers";  // an element of such a list is not one
};

// The words of request bodies.
inline constexpr BindTexts kFieldTexts{};

class Binder {
 public:
  explicit Binder(const boost::json::object& o, const BindTexts& texts = kFieldTexts)
      : o_(o), texts_(texts), error_(&own_) {}
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // `required`: present, not null, and not empty (strings) or not zero (numbers).
  Binder& Str(std::string_view key, std::string& out, bool required = false);
  Binder& OptStr(std::string_view key, std::optional<std::string>& out);
  // A whole number that fits in 64 bits; a fraction fails.
  Binder& Int(std::string_view key, int64_t& out, bool required = false,
              std::optional<std::pair<int64_t, int64_t>> range = std::nullopt);
  Binder& OptInt(std::string_view key, std::optional<int64_t>& out);
  Binder& Uint(std::string_view key, uint64_t& out);
  Binder& Double(std::string_view key, double& out);
  Binder& Bool(std::string_view key, bool& out);
  Binder& OptBool(std::string_view key, std::optional<bool>& out);
  // A text in RFC 3339 form, its offset kept.
  Binder& Time(std::string_view key, core::ZonedTime& out);
  // Null elements are empty strings.
  Binder& StrList(std::string_view key, std::vector<std::string>& out, bool required = false);
  // Null elements are 0.
  Binder& IntList(std::string_view key, std::optional<std::vector<int64_t>>& out);
  Binder& Object(std::string_view key, boost::json::object& out);
  Binder& OptObject(std::string_view key, std::optional<boost::json::object>& out);
  Binder& Any(std::string_view key, boost::json::value& out);

  // Runs fn(Binder&) on the object at key; its failures name "key.field".
  template <class Fn>
  Binder& Inner(std::string_view key, Fn fn) {
    const auto* v = find(key);
    if (!v) return *this;
    if (!v->is_object()) return wrongType(key, texts_.anObject);
    Binder inner(*this, v->get_object(), path(key) + ".");
    fn(inner);
    return *this;
  }

  // Runs fn(Binder&, T&) on each object of the list at key; null elements
  // are zero records; failures name "key[i].field".
  template <class T, class Fn>
  Binder& ObjectList(std::string_view key, std::optional<std::vector<T>>& out, Fn fn) {
    const auto* v = find(key);
    if (!v) return *this;
    if (!v->is_array()) return wrongType(key, texts_.anObjectList);
    std::vector<T> items;
    size_t i = 0;
    for (const auto& e : v->get_array()) {
      T item{};
      std::string at = std::string(key) + "[" + std::to_string(i++) + "]";
      if (e.is_object()) {
        Binder inner(*this, e.get_object(), path(at) + ".");
        fn(inner, item);
      } else if (!e.is_null()) {
        wrongType(at, texts_.anObject);
      }
      if (*error_) return *this;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return *this;
  }

  // The first failure, if any.
  core::Status Result() const;

 private:
  // A binder of a nested object: same texts, same failure.
  Binder(Binder& parent, const boost::json::object& o, std::string prefix)
      : o_(o), texts_(parent.texts_), prefix_(std::move(prefix)), error_(parent.error_) {}

  const boost::json::value* find(std::string_view key) const;
  std::string path(std::string_view key) const { return prefix_ + std::string(key); }
  Binder& fail(std::string text);
  Binder& wrongType(std::string_view key, std::string_view want);

  const boost::json::object& o_;
  const BindTexts& texts_;
  std::string prefix_;
  std::optional<std::string> own_;
  std::optional<std::string>* error_;
};

}  // namespace json
