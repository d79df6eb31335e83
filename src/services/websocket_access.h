#pragma once
// Who may open a WebSocket client when the operator requires sign-in for
// "/ws": the holder of a valid access token (the "Authorization" bearer
// header, or the "token" query parameter for browsers, which cannot set
// headers on a WebSocket) of an account that still has a role, or of the
// refresh cookie of a live session.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/postgres.h"
#include "http/context.h"
#include "services/role_service.h"
#include "services/token_service.h"

namespace services {

class WebSocketAccess {
 public:
  WebSocketAccess(const TokenService& tokens, RoleService& roles, std::shared_ptr<db::Postgres> db)
      : tokens_(tokens), roles_(roles), db_(std::move(db)) {}

  boost::asio::awaitable<bool> Allowed(http::Context& c);

 private:
  boost::asio::awaitable<bool> accessTokenAllowed(std::string token);
  boost::asio::awaitable<bool> liveSession(std::string refreshToken);

  const TokenService& tokens_;
  RoleService& roles_;
  std::shared_ptr<db::Postgres> db_;
};

}  // namespace services
