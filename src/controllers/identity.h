#pragma once
// The caller's identity as the guards left it in the request context.

#include <optional>
#include <string>

#include "http/context.h"

namespace controllers {

struct Identity {
  std::string userID;
  std::string role;
};

// The user id and role set by AuthRequired. When either is missing it
// answers 401 {"error": "user not authenticated"} and returns nullopt.
std::optional<Identity> identity(http::Context& c);

}  // namespace controllers
