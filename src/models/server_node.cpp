/*
 * Reads server node rows and the smaller id-and-key rows used for checking agents, and writes a
 * node as JSON. The row reader fills only part of the record: cluster, parent, notes and deletion
 * time keep their defaults. The JSON form in turn leaves out the key digest and the deletion time.
 */
#include "models/server_node.h"

#include "core/json_writer.h"

namespace models {

// A node that came from ReadServerNode has no cluster_id or parent_node_id key and an empty
// `notes`, because those members are not read from the row.
template <class W>
void WriteJson(W& w, const ServerNode& n) {
  w.BeginObject();
  w.Field("id", n.ID);
  w.Field("hostname", n.Hostname);
  w.Field("display_name", n.DisplayName);
  w.Field("node_type", n.NodeType);
  w.Field("status", n.Status);
  w.Field("ip_address", n.IPAddress);
  w.Field("port", n.Port);
  w.Field("region", n.Region);
  w.Field("datacenter", n.Datacenter);
  w.Field("rack_unit", n.RackUnit);
  w.Field("cpu_cores", n.CPUCores);
  w.Field("memory_gb", n.MemoryGB);
  w.Field("disk_gb", n.DiskGB);
  w.Field("supports_web", n.SupportsWeb);
  w.Field("supports_db", n.SupportsDB);
  w.Field("supports_mail", n.SupportsMail);
  w.Field("supports_dns", n.SupportsDNS);
  w.Field("is_localhost", n.IsLocalhost);
  w.Field("bind_address", n.BindAddress);
  if (n.ClusterID) w.Field("cluster_id", *n.ClusterID);
  if (n.ParentNodeID) w.Field("parent_node_id", *n.ParentNodeID);
  // The record holds no tags or metadata, so both keys are constant nulls that keep their place in
  // the output.
  w.Field("tags", nullptr);
  w.Field("notes", n.Notes);
  w.Field("metadata", nullptr);
  w.Field("first_seen", n.FirstSeen);
  w.Field("last_heartbeat", n.LastHeartbeat);  // null when never seen
  w.Field("created_at", n.CreatedAt);
  w.Field("updated_at", n.UpdatedAt);
  w.EndObject();
}

// The 24 reads match the 24 columns of kList one for one; swapping two of the same type, such as
// cpu_cores and memory_gb, would still compile and mix up the values.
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
  // The digest sits between port and region in kList, so it must be read here for the later
  // columns to line up.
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

// The key stays optional so that a null column remains distinct from an empty text.
core::Result<NodeAgentKey> ReadNodeAgentKey(const db::Row& row, int first) {
  db::RecordReader r(row, NodeAgentKeyColumns::kCount, first);
  NodeAgentKey k;
  k.ID = r.String();
  k.APIKey = r.OptString();
  if (auto st = r.Done(); !st) return std::unexpected(st.error());
  return k;
}

QM_JSON_RECORD(ServerNode)

}  // namespace models
