#pragma once
// The agent credential table: node id -> SHA-256 digest of the node's key.
// Filled at start-up from the node table and kept in step by registration,
// regeneration, revocation and deletion.

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace services {

class AgentValidator {
 public:
  virtual ~AgentValidator() = default;
  virtual bool ValidateAgent(std::string_view nodeID, std::string_view key) const = 0;
};

class AgentService final : public AgentValidator {
 public:
  void RegisterNode(const std::string& nodeID, std::string digest);
  void RevokeNode(const std::string& nodeID);
  // True when the digest of `key` equals the one stored for the node. The
  // lookup holds the read lock; hashing and comparing run outside it.
  bool ValidateAgent(std::string_view nodeID, std::string_view key) const override;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> tokens_;
};

// A new agent key: "qmnode_" and 64 lower-case hex digits of 32 random
// bytes; should the random source fail, the prefix and two fresh UUIDs.
std::string GenerateAgentKey();
// The stored form of a key: SHA-256 as 64 lower-case hex digits.
std::string DigestKey(std::string_view key);

}  // namespace services
