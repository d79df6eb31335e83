#pragma once
#include <string>
#include <vector>

#include "http/context.h"

namespace middleware {

// Allows the configured browser origins (exact, byte-for-byte match) and
// answers every preflight with 204, whether or not the origin matched.
http::Handler CORS(std::vector<std::string> allowedOrigins);

// Whether the origin is one of the allowed ones; the comparison takes the
// same time wherever two equal-length texts differ.
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace middleware
