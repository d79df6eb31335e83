#pragma once
// The names the PostgreSQL integration tests use; the helpers themselves
// live in tests/support.

#include "support/database.h"

namespace testdb {

inline std::string URL() { return testsupport::DatabaseURL(); }
using testsupport::Await;
using testsupport::DbTest;
using testsupport::WithParam;

}  // namespace testdb
