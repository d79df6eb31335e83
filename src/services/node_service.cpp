#include "services/node_service.h"

#include <mutex>

#include <fmt/format.h>

#include "core/uuid.h"

namespace services {

namespace {
// How long a cached "ready" may be trusted: rows changed directly in the table can go unnoticed
// for up to 5 seconds.
constexpr auto kReadyTTL = std::chrono::seconds(5);
constexpr int64_t kHeartbeatFreshSeconds = 30;
// The unique index that admits one live node (db/migrations/0002).
constexpr std::string_view kOneLiveNodeIndex = "server_nodes_one_live_idx";
}  // namespace

NodeService::NodeService(std::shared_ptr<db::Postgres> db, AgentService& agents)
    : db_(std::move(db)), agents_(agents) {}

// Stamps the time along with the flag, so each call restarts the TTL. It takes mu_ exclusively; a
// caller must not hold the lock already.
void NodeService::setReady(bool ready) {
  std::unique_lock lock(mu_);
  isReadyCache_ = ready;
  lastChecked_ = std::chrono::steady_clock::now();
}

boost::asio::awaitable<core::Status> NodeService::LoadNodesIntoAgentService() {
  static const std::string kSelect =
      fmt::format("SELECT {} FROM server_nodes WHERE deleted_at IS NULL", models::NodeAgentKeyColumns::kList);
  auto rows = co_await db_->pool().Query(kSelect);
  if (!rows) co_return std::unexpected(rows.error());
  auto keys = db::ReadAll(*rows, models::ReadNodeAgentKey);
  if (!keys) co_return std::unexpected(keys.error());
  for (auto& key : *keys) {
    // A revoked node has no digest: the load stops there, as a row that
    // cannot be read.
    if (!key.APIKey) co_return core::Fail("can't scan into dest[1]: cannot scan NULL into *string");
    agents_.RegisterNode(key.ID, *key.APIKey);
  }
  setReady(rows->size() > 0);
  co_return core::Status{};
}

boost::asio::awaitable<core::Result<bool>> NodeService::IsReady() {
  {
    std::shared_lock lock(mu_);
    // Only a positive answer is served from the cache. While the flag is false each call queries
    // the table, so a new node is noticed at once. The block ends the shared lock before the
    // query: setReady needs the lock exclusively, and a lock must not be held across a suspension.
    if (isReadyCache_ && std::chrono::steady_clock::now() - lastChecked_ < kReadyTTL) co_return true;
  }
  auto row = co_await db_->pool().QueryRow(
      "SELECT COUNT(*) FROM server_nodes WHERE deleted_at IS NULL");
  if (!row) co_return std::unexpected(row.error());
  bool ready = row->Int(0) > 0;
  setReady(ready);
  co_return ready;
}

boost::asio::awaitable<core::Result<std::string>> NodeService::RegisterNode(models::ServerNode& n) {
  if (n.ID.empty() || n.ID == "00000000-0000-0000-0000-000000000000") n.ID = core::NewUUID();
  std::string key = GenerateAgentKey();
  n.APIKey = DigestKey(key);
  n.Status = "active";
  n.FirstSeen = core::Time::Now();
  auto held = co_await keyMu_.Acquire();
  auto res = co_await db_->pool().Exec(
      "INSERT INTO server_nodes (id, hostname, display_name, node_type, status, ip_address, port, "
      "api_key, region, datacenter, rack_unit, cpu_cores, memory_gb, disk_gb, supports_web, "
      "supports_db, supports_mail, supports_dns, is_localhost, bind_address, first_seen, "
      "created_at, updated_at) VALUES ($1::uuid, $2, $3, $4, $5, $6::inet, $7, $8, $9, $10, $11, "
      "$12, $13, $14, $15, $16, $17, $18, $19, $20, $21, NOW(), NOW())",
      n.ID, n.Hostname, n.DisplayName, n.NodeType, n.Status, n.IPAddress, n.Port, n.APIKey,
      n.Region, n.Datacenter, n.RackUnit, n.CPUCores, n.MemoryGB, n.DiskGB, n.SupportsWeb,
      n.SupportsDB, n.SupportsMail, n.SupportsDNS, n.IsLocalhost, n.BindAddress, n.FirstSeen);
  if (!res) {
    core::Error e = res.error();
    // Another registration got there first (the schema holds one live node).
    if (e.sqlState == "23505" && e.constraint == kOneLiveNodeIndex)
      e.id = kErrNodeAlreadyRegistered;
    co_return core::FailWrap("failed to insert node: ", std::move(e));
  }
  agents_.RegisterNode(n.ID, n.APIKey);
  setReady(true);
  co_return key;
}

boost::asio::awaitable<core::Result<std::vector<models::ServerNode>>> NodeService::GetNodes() {
  static const std::string kSelect = fmt::format(
      "SELECT {} FROM server_nodes WHERE deleted_at IS NULL ORDER BY created_at DESC",
      models::ServerNodeColumns::kList);
  auto rows = co_await db_->pool().Query(kSelect);
  if (!rows) co_return std::unexpected(rows.error());
  std::vector<models::ServerNode> nodes;
  nodes.reserve(rows->size());
  const core::Time now = core::Time::Now();
  for (const auto& r : *rows) {
    auto read = models::ReadServerNode(r);
    if (!read) co_return std::unexpected(read.error());
    models::ServerNode n = std::move(*read);
    // The listing shows liveness from the heartbeat age alone.
    bool fresh = n.LastHeartbeat &&
                 now.UnixNano() - n.LastHeartbeat->UnixNano() <= kHeartbeatFreshSeconds * 1'000'000'000;
    // Replaces the stored status in the returned copy only. A heartbeat 30 s old still counts as
    // active, one 31 s old is offline, and a node that never sent one is offline.
    n.Status = fresh ? "active" : "offline";
    nodes.push_back(std::move(n));
  }
  co_return nodes;
}

boost::asio::awaitable<core::Result<std::optional<std::string>>> NodeService::RegenerateNodeToken(
    const std::string& id) {
  std::string key = GenerateAgentKey();
  std::string digest = DigestKey(key);
  auto held = co_await keyMu_.Acquire();
  auto res = co_await db_->pool().Exec(
      "UPDATE server_nodes SET api_key = $1, updated_at = NOW() WHERE id = $2::uuid AND "
      "deleted_at IS NULL",
      digest, id);
  if (!res) co_return std::unexpected(res.error());
  if (*res == 0) co_return std::optional<std::string>{};
  if (regenerateHook_) co_await regenerateHook_();
  agents_.RegisterNode(id, digest);
  co_return std::optional<std::string>(std::move(key));
}

boost::asio::awaitable<core::Status> NodeService::RevokeNodeToken(const std::string& id) {
  auto held = co_await keyMu_.Acquire();
  auto res = co_await db_->pool().Exec(
      "UPDATE server_nodes SET api_key = NULL, status = 'inactive', updated_at = NOW() "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      id);
  if (!res) co_return std::unexpected(res.error());
  agents_.RevokeNode(id);
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> NodeService::DeleteNode(const std::string& id) {
  auto held = co_await keyMu_.Acquire();
  auto res = co_await db_->pool().Exec(
      "UPDATE server_nodes SET deleted_at = NOW(), updated_at = NOW(), status = 'inactive' "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      id);
  if (!res) co_return std::unexpected(res.error());
  agents_.RevokeNode(id);
  setReady(false);
  co_return core::Status{};
}

boost::asio::awaitable<core::Status> NodeService::UpdateHeartbeat(std::string_view id) {
  // A malformed id is refused here, before it reaches the uuid cast in the statement. A
  // well-formed id with no live row updates nothing and still succeeds.
  auto canonical = core::CanonicalUUID(id);
  if (!canonical) co_return core::Failf("invalid UUID length: {}", id.size());
  auto res = co_await db_->pool().Exec(
      "UPDATE server_nodes SET last_heartbeat = NOW(), updated_at = NOW(), status = 'active' "
      "WHERE id = $1::uuid AND deleted_at IS NULL",
      *canonical);
  if (!res) co_return std::unexpected(res.error());
  co_return core::Status{};
}

}  // namespace services
