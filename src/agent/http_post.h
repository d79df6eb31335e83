#pragma once
// A small HTTP/1.1 client for the agent's reports: one POST of a JSON body
// to the server's agent routes, with the node's credentials, and one GET
// for nginx's stub_status; each exchange has one deadline.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "core/duration.h"
#include "core/error.h"

namespace agent {

struct HttpAnswer {
  int Status = 0;
  std::string Body;
};

struct HttpRequest {
  std::string Method = "POST";
  std::string URL;   // "http://host:port/path"
  std::string Body;  // JSON
  std::string NodeID, AgentToken;  // sent as X-Node-ID / X-Agent-Token when set
  core::Duration Timeout = std::chrono::seconds(5);
};

boost::asio::awaitable<core::Result<HttpAnswer>> Fetch(HttpRequest r);

}  // namespace agent
