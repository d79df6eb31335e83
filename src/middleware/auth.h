#pragma once
// The guards of the protected and admin groups. AuthRequired admits a caller
// with a valid access token and reads its current role from the database;
// RequireRoles then checks that role against a list.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/context.h"
#include "services/role_service.h"
#include "services/token_service.h"

namespace middleware {

// The token of an "Authorization" value "<scheme> <token>": split at the
// first space, scheme "Bearer" in any case, the rest unchanged (it may be
// empty or hold further spaces). nullopt when the form is wrong.
std::optional<std::string_view> BearerToken(std::string_view header);

// 401 without a usable access token, 403 "role lookup failed" when the
// account has no current role (deleted, role cleared, database down).
// Sets userID, username, sessionID and role in the context.
http::Handler AuthRequired(const services::TokenService& tokens, services::RoleService& roles);

// 403 unless the context's role is one of `allowed` (exact match).
http::Handler RequireRoles(std::vector<std::string> allowed);

}  // namespace middleware
