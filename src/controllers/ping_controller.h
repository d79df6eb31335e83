#pragma once
#include "http/context.h"

namespace controllers {

class PingController {
 public:
  // 200 {"message": "pong", "status": "ok"}; touches nothing.
  boost::asio::awaitable<void> Ping(http::Context& c);
};

}  // namespace controllers
