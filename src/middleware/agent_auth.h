#pragma once
#include "http/context.h"
#include "services/agent_service.h"

namespace middleware {

// The guard of the agent routes: "X-Node-ID" and "X-Agent-Token" must match
// the credential table; no database access.
http::Handler AgentAuth(const services::AgentValidator& validator);

}  // namespace middleware
