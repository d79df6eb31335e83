/*
 * Checks agent keys against a map of digests shared between threads: registering an id again
 * replaces its digest, so the earlier key stops matching, and revoking erases the entry, so
 * validation already ends at the lookup.
 */
#include "services/agent_service.h"


#include <array>
#include <mutex>

#include "core/encoding.h"
#include "core/uuid.h"

namespace services {

namespace {
constexpr std::string_view kKeyPrefix = "qmnode_";
}

void AgentService::RegisterNode(const std::string& nodeID, std::string digest) {
  std::unique_lock lock(mu_);
  tokens_[nodeID] = std::move(digest);
}

void AgentService::RevokeNode(const std::string& nodeID) {
  std::unique_lock lock(mu_);
  tokens_.erase(nodeID);
}

bool AgentService::ValidateAgent(std::string_view nodeID, std::string_view key) const {
  std::string stored;
  {
    std::shared_lock lock(mu_);
    auto it = tokens_.find(std::string(nodeID));
    if (it == tokens_.end()) return false;
    stored = it->second;
  }
  std::string digest = DigestKey(key);
  // The size test keeps stored[i] in range for all 64 steps; diff collects differing bits without
  // an early exit, so the timing does not show where they start.
  if (stored.size() != 64) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < 64; ++i) diff |= static_cast<unsigned char>(stored[i] ^ digest[i]);
  return diff == 0;
}

std::string GenerateAgentKey() {
  std::array<uint8_t, 32> raw{};
  if (core::RandomBytes(raw)) return std::string(kKeyPrefix) + core::HexLower(raw);
  return std::string(kKeyPrefix) + core::NewUUID() + core::NewUUID();
}

std::string DigestKey(std::string_view key) { return core::HexLower(core::Sha256(key)); }

}  // namespace services
