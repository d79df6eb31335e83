#pragma once
// Small helpers for writing records as JSON in their field order.

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "core/time.h"

namespace models {

inline boost::json::value TimeJson(const core::Time& t) { return boost::json::value(core::FormatRFC3339(t)); }

inline boost::json::value OptTimeJson(const std::optional<core::Time>& t) {
  if (!t) return nullptr;
  return TimeJson(*t);
}

inline boost::json::value OptStringJson(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}

}  // namespace models
