#pragma once
// Our JSON writer. Boost.JSON keeps key order but prints doubles as 2.5E0;
// this writer prints the shortest round-trip digits, plain notation for
// 1e-6 <= |x| < 1e21 and exponent form outside it, and escapes <, > and & so
// that an answer can never be read as markup.

#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace json {

void AppendTo(std::string& out, const boost::json::value& v);
void AppendTo(std::string& out, const boost::json::object& o);
std::string Serialize(const boost::json::value& v);
void AppendString(std::string& out, std::string_view s);
void AppendDouble(std::string& out, double d);

// A copy whose objects, at every depth, list their keys in byte order. Free-
// form maps (event payloads and metadata, stored JSON objects) are written
// this way, so that their text does not depend on who built them.
boost::json::value SortedKeys(const boost::json::value& v);
boost::json::object SortedKeys(const boost::json::object& o);
// Writes the text of SortedKeys(v) without making the copy.
void AppendSorted(std::string& out, const boost::json::value& v);
void AppendSorted(std::string& out, const boost::json::object& o);

}  // namespace json
