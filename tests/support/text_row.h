#pragma once
// A one-row result made from column texts, as PostgreSQL would send them in
// its text format (nullopt: NULL). For tests of row readers, which need no
// database to check that a reader and its column list agree.

#include <optional>
#include <string>
#include <vector>

#include "db/rows.h"

namespace testsupport {

db::Row TextRow(const std::vector<std::optional<std::string>>& columns);

}  // namespace testsupport
