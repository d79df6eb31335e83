#pragma once
// The server node record and its JSON form.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "core/error.h"
#include "core/time.h"
#include "db/record_reader.h"

namespace models {

struct ServerNode {
  std::string ID;
  std::string Hostname;
  std::string DisplayName;
  std::string NodeType;
  std::string Status;
  std::string IPAddress;
  int64_t Port = 0;
  std::string APIKey;  // digest of the agent key; never written to JSON
  std::string Region;
  std::string Datacenter;
  std::string RackUnit;
  int64_t CPUCores = 0;
  int64_t MemoryGB = 0;
  int64_t DiskGB = 0;
  bool SupportsWeb = false;
  bool SupportsDB = false;
  bool SupportsMail = false;
  bool SupportsDNS = false;
  bool IsLocalhost = false;
  std::string BindAddress;
  std::optional<std::string> ClusterID;
  std::optional<std::string> ParentNodeID;
  std::string Notes;
  core::Time FirstSeen;
  std::optional<core::Time> LastHeartbeat;
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<core::Time> DeletedAt;
};

template <class W>
void WriteJson(W& w, const ServerNode& n);
boost::json::object ToJson(const ServerNode& n);

// A live node row as the listing reads it (cluster, parent and notes are
// not read; deleted_at neither, live rows only).
struct ServerNodeColumns {
  static constexpr std::string_view kList =
      "id::text, hostname, display_name, node_type, status, ip_address::text, port, api_key, region, "
      "datacenter, rack_unit, cpu_cores, memory_gb, disk_gb, supports_web, supports_db, supports_mail, "
      "supports_dns, is_localhost, bind_address, first_seen, last_heartbeat, created_at, updated_at";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<ServerNode> ReadServerNode(const db::Row& row, int first = 0);

// A live node's agent key digest, as the agent key check loads it; a
// revoked node has none.
struct NodeAgentKey {
  std::string ID;
  std::optional<std::string> APIKey;
};
struct NodeAgentKeyColumns {
  static constexpr std::string_view kList = "id::text, api_key";
  static constexpr int kCount = db::CountColumns(kList);
};
core::Result<NodeAgentKey> ReadNodeAgentKey(const db::Row& row, int first = 0);

}  // namespace models
