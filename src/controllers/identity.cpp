/*
 * Copies the caller's id and role out of the context, or answers 401 itself.
 */
#include "controllers/identity.h"

namespace controllers {

std::optional<Identity> identity(http::Context& c) {
  if (!c.values.userID || !c.values.role) {
    c.Error(401, "user not authenticated");
    return std::nullopt;
  }
  return Identity{*c.values.userID, *c.values.role};
}

}  // namespace controllers
