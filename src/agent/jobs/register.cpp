/*
 * Adds the job handlers to the agent's registry, and gives handlers two readers for a job's JSON
 * payload that turn a missing or wrongly typed value into an empty default instead of an error.
 */
#include "agent/jobs/handlers.h"

#include "agent/registry.h"

namespace agent {

void RegisterJobHandlers(Registry& r) {
  r.Add(jobs::NewUserProvisioningHandler());
  r.Add(jobs::NewUserDeprovisioningHandler());
  r.Add(jobs::NewSiteConfigHandler());
  r.Add(jobs::NewSiteDeletionHandler());
  r.Add(jobs::NewNginxRuntimeActionHandler());
  r.Add(jobs::NewFileUploadHandler());
  r.Add(jobs::NewFileArchiveHandler());
  r.Add(jobs::NewSslInstallHandler());
  r.Add(jobs::NewSslIssueHandler());
  r.Add(jobs::NewSiteBackupHandler());
  r.Add(jobs::NewDatabaseActionHandler());
}

namespace jobs {

// No payload, no such key and a non-string value all give "", so the caller cannot tell them
// apart.
std::string PayloadString(const events::Event& e, std::string_view key) {
  if (!e.Payload) return {};
  auto* v = e.Payload->if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

// Only a JSON true gives true; the string "true" or the number 1 gives false.
bool PayloadBool(const events::Event& e, std::string_view key) {
  if (!e.Payload) return false;
  auto* v = e.Payload->if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

}  // namespace jobs
}  // namespace agent
