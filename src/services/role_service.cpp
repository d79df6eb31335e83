#include "services/role_service.h"

#include "core/uuid.h"

namespace services {

boost::asio::awaitable<core::Result<std::string>> RoleService::GetRoleNameByUserID(std::string userID) {
  // Checked here rather than left to the cast, so that a malformed id never
  // reaches the server as a failing statement.
  auto id = core::CanonicalUUID(userID);
  if (!id) co_return core::Fail("invalid user id");
  auto row = co_await pool_.QueryRow(
      "SELECT r.name FROM role r JOIN user_account u ON u.role_id = r.id "
      "WHERE u.id = $1::uuid AND u.deleted_at IS NULL LIMIT 1",
      *id);
  if (!row) co_return std::unexpected(row.error());
  co_return row->String(0);
}

}  // namespace services
