#include "models/server_node.h"

#include "models/json_helpers.h"

namespace models {

boost::json::object ToJson(const ServerNode& n) {
  boost::json::object o;
  o["id"] = n.ID;
  o["hostname"] = n.Hostname;
  o["display_name"] = n.DisplayName;
  o["node_type"] = n.NodeType;
  o["status"] = n.Status;
  o["ip_address"] = n.IPAddress;
  o["port"] = n.Port;
  o["region"] = n.Region;
  o["datacenter"] = n.Datacenter;
  o["rack_unit"] = n.RackUnit;
  o["cpu_cores"] = n.CPUCores;
  o["memory_gb"] = n.MemoryGB;
  o["disk_gb"] = n.DiskGB;
  o["supports_web"] = n.SupportsWeb;
  o["supports_db"] = n.SupportsDB;
  o["supports_mail"] = n.SupportsMail;
  o["supports_dns"] = n.SupportsDNS;
  o["is_localhost"] = n.IsLocalhost;
  o["bind_address"] = n.BindAddress;
  if (n.ClusterID) o["cluster_id"] = *n.ClusterID;
  if (n.ParentNodeID) o["parent_node_id"] = *n.ParentNodeID;
  o["tags"] = nullptr;
  o["notes"] = n.Notes;
  o["metadata"] = nullptr;
  o["first_seen"] = TimeJson(n.FirstSeen);
  o["last_heartbeat"] = OptTimeJson(n.LastHeartbeat);
  o["created_at"] = TimeJson(n.CreatedAt);
  o["updated_at"] = TimeJson(n.UpdatedAt);
  return o;
}

core::Result<ServerNode> ReadServerNode(const db::Row& row, int first) {
  db::RecordReader r(row, ServerNodeColumns::kCount, first);
  ServerNode n;
  n.ID = r.String();
  n.Hostname = r.String();
  n.DisplayName = r.String();
  n.NodeType = r.String();
  n.Status = r.String();
  n.IPAddress = r.String();
  n.Port = r.Int();
  n.APIKey = r.String();
  n.Region = r.String();
  n.Datacenter = r.String();
  n.RackUnit = r.String();
  n.CPUCores = r.Int();
  n.MemoryGB = r.Int();
  n.DiskGB = r.Int();
  n.SupportsWeb = r.Bool();
  n.SupportsDB = r.Bool();
  n.SupportsMail = r.Bool();
  n.SupportsDNS = r.Bool();
  n.IsLocalhost = r.Bool();
  n.BindAddress = r.String();
  n.FirstSeen = r.Time();
  n.LastHeartbeat = r.OptTime();
  n.CreatedAt = r.Time();
  n.UpdatedAt = r.Time();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return n;
}

core::Result<NodeAgentKey> ReadNodeAgentKey(const db::Row& row, int first) {
  db::RecordReader r(row, NodeAgentKeyColumns::kCount, first);
  NodeAgentKey k;
  k.ID = r.String();
  k.APIKey = r.OptString();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return k;
}

}  // namespace models
