#pragma once
// The server node: registration, listing, agent key life cycle, heartbeat,
// and the readiness test that opens the API once a live node exists.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async_mutex.h"
#include "core/error.h"
#include "db/postgres.h"
#include "models/server_node.h"
#include "services/agent_service.h"

namespace services {

// Identity of a registration refused because a live node exists already
// (the insert lost to a concurrent one).
inline constexpr std::string_view kErrNodeAlreadyRegistered = "server node already registered";

class NodeService {
 public:
  NodeService(std::shared_ptr<db::Postgres> db, AgentService& agents);

  boost::asio::awaitable<core::Status> LoadNodesIntoAgentService();
  boost::asio::awaitable<core::Result<bool>> IsReady();
  // Returns the clear agent key; the record gets its id, digest, status and
  // first-seen time. A live node in the table already (a concurrent
  // registration won): an error with kErrNodeAlreadyRegistered.
  boost::asio::awaitable<core::Result<std::string>> RegisterNode(models::ServerNode& node);
  boost::asio::awaitable<core::Result<std::vector<models::ServerNode>>> GetNodes();
  // The new clear key, or nullopt when no live node has that id (nothing is
  // recorded then).
  boost::asio::awaitable<core::Result<std::optional<std::string>>> RegenerateNodeToken(
      const std::string& id);
  boost::asio::awaitable<core::Status> RevokeNodeToken(const std::string& id);
  boost::asio::awaitable<core::Status> DeleteNode(const std::string& id);
  boost::asio::awaitable<core::Status> UpdateHeartbeat(std::string_view id);

  // Test seam: runs inside a regeneration, between the row update and the
  // credential table write.
  void SetRegenerateHook(std::function<boost::asio::awaitable<void>()> hook) { regenerateHook_ = std::move(hook); }

 private:
  void setReady(bool ready);

  std::shared_ptr<db::Postgres> db_;
  AgentService& agents_;
  // Held over a key's row update and the credential table write that
  // mirrors it (registration, regeneration, revocation, deletion): a
  // revocation or deletion that lands between a regeneration's two steps
  // would otherwise be undone in memory, leaving a working key for a node
  // whose row has none.
  core::AsyncMutex keyMu_;
  std::function<boost::asio::awaitable<void>()> regenerateHook_;
  std::shared_mutex mu_;
  bool isReadyCache_ = false;
  std::chrono::steady_clock::time_point lastChecked_{};
};

}  // namespace services
