#pragma once
// The names the Redis integration tests use; the helpers themselves live in
// tests/support.

#include "support/redis.h"

namespace redistest {

namespace asio = boost::asio;

inline std::optional<redis::Options> OptionsFrom(const char* var) { return testsupport::RedisOptionsFrom(var); }
inline void RunCoro(asio::awaitable<void> a) { testsupport::Run(std::move(a)); }
using testsupport::Must;
using testsupport::Name;
using testsupport::RedisTest;
using testsupport::sleepFor;
using testsupport::Stop;

}  // namespace redistest
