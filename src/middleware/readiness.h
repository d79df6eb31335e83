#pragma once
#include "http/context.h"
#include "services/node_service.h"

namespace middleware {

// Closes every route outside a short list of open paths until a live server
// node is registered: 403 {"code": "INFRASTRUCTURE_NOT_READY", ...}.
http::Handler RequireInfrastructure(services::NodeService& nodes);

// Whether a path passes the gate without a check.
bool IsOpenPath(std::string_view path);

}  // namespace middleware
