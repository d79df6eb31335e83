#pragma once
// The connection string of the pool: a "postgres://" URL or libpq's
// "key=value" form, plus one setting of our own, pool_max_conns, which is
// taken out before libpq sees the rest.

#include <optional>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/error.h"

namespace db {

struct ConnInfo {
  // Keyword/value pairs as libpq parsed them, ready for PQconnectStartParams.
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  std::optional<int> max_conns;                // pool_max_conns when given
  std::optional<core::Duration> connect_timeout;  // connect_timeout when given and > 0
};

// Fails with libpq's own text when the string does not parse or holds a
// value that libpq would only refuse when connecting (a port that is not a
// number, an unknown sslmode, as many ports as there are no hosts), or with
// ours when pool_max_conns is not a positive integer.
core::Result<ConnInfo> ParseConnInfo(const std::string& conninfo);

// The string with every pool_max_conns setting removed; its value (the last
// one) goes to *max_conns. Exposed for tests.
core::Result<std::string> StripPoolSettings(const std::string& conninfo, std::optional<std::string>* max_conns);

}  // namespace db
