/*
 * Lets environment variables override the connection caps, leaving each option as it was when its
 * variable is unusable.
 */
#include "app/server_settings.h"

#include <charconv>

#include "config/env.h"

namespace app {

namespace {

void positive(const config::EnvLookup& env, const char* name, size_t& out) {
  auto v = env(name);
  if (!v) return;
  size_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole text must be digits: "100k" stops at the k and, like "0" or an overflow, changes
  // nothing.
  if (ec == std::errc{} && p == v->data() + v->size() && n > 0) out = n;
}

}  // namespace

void LoadConnectionLimits(http::ServerOptions& opts, const config::EnvLookup& env) {
  positive(env, "MAX_CONNECTIONS", opts.maxConnections);
  positive(env, "MAX_CONNECTIONS_PER_CLIENT", opts.maxConnectionsPerClient);
}

void LoadConnectionLimits(http::ServerOptions& opts) {
  LoadConnectionLimits(opts, config::GetEnv);
}

}  // namespace app
