/*
 * Guards routes in two steps that share the context's values: one handler turns the bearer token
 * into a user, a session and a freshly read role, the other compares that role with a list. The
 * second has to come later in the chain, as it looks for the role only in the context. A refusal
 * answers through AbortWithError and returns without calling Next.
 */
#include "middleware/auth.h"

#include "core/text.h"

namespace middleware {

std::optional<std::string_view> BearerToken(std::string_view header) {
  size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // "bearer abc" splits at index 6 and yields "abc"; a value that starts with a space has an empty
  // scheme and is refused.
  if (!core::EqualFoldASCII(header.substr(0, space), "Bearer")) return std::nullopt;
  return header.substr(space + 1);
}

http::Handler AuthRequired(const services::TokenService& tokens, services::RoleService& roles) {
  // Both services are held by reference, so they must outlive the handler.
  return [&tokens, &roles](http::Context& c) -> boost::asio::awaitable<void> {
    std::string_view header = c.Header("Authorization");
    if (header.empty()) co_return c.AbortWithError(401, "authorization header required");
    auto token = BearerToken(header);
    if (!token) co_return c.AbortWithError(401, "invalid authorization format");
    // The reason a token is refused is not disclosed.
    auto claims = tokens.ValidateAccessToken(*token);
    if (!claims) co_return c.AbortWithError(401, "invalid token");

    c.values.userID = claims->UserID;
    c.values.username = claims->Username;
    c.values.sessionID = claims->SessionID;

    // The role always comes from the database, never from the token, so a
    // demoted or deleted administrator is refused at once.
    auto role = co_await roles.GetRoleNameByUserID(claims->UserID);
    if (!role) co_return c.AbortWithError(403, "role lookup failed");
    c.values.role = std::move(*role);
    co_await c.Next();
  };
}

http::Handler RequireRoles(std::vector<std::string> allowed) {
  return [allowed = std::move(allowed)](http::Context& c) -> boost::asio::awaitable<void> {
    // Tested before the dereference below: the role is unset when AuthRequired has not run.
    if (!c.values.role) co_return c.AbortWithError(403, "role not found");
    if (std::find(allowed.begin(), allowed.end(), *c.values.role) == allowed.end())
      co_return c.AbortWithError(403, "insufficient permissions");
    co_await c.Next();
  };
}

}  // namespace middleware
