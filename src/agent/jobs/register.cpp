#include "agent/jobs/handlers.h"

#include "agent/registry.h"

namespace agent {

void RegisterJobHandlers(Registry& r) {
  r.Add(jobs::NewUserProvisioningHandler());
  r.Add(jobs::NewUserDeprovisioningHandler());
  r.Add(jobs::NewSiteConfigHandler());
  r.Add(jobs::NewSiteDeletionHandler());
  r.Add(jobs::NewNginxRuntimeActionHandler());
}

namespace jobs {

std::string PayloadString(const events::Event& e, std::string_view key) {
  if (!e.Payload) return {};
  auto* v = e.Payload->if_contains(key);
  if (!v || !v->is_string()) return {};
  return std::string(v->as_string());
}

bool PayloadBool(const events::Event& e, std::string_view key) {
  if (!e.Payload) return false;
  auto* v = e.Payload->if_contains(key);
  return v && v->is_bool() && v->as_bool();
}

std::string DescribeRun(const RunResult& r, std::string_view what) {
  std::string out(what);
  if (!r.Started) {
    out += " could not start: " + r.Error;
  } else if (r.TimedOut) {
    out += " timed out";
  } else if (r.Signal != 0) {
    out += " ended by signal " + std::to_string(r.Signal);
  } else {
    out += " exited with status " + std::to_string(r.ExitCode);
  }
  if (!r.Output.empty()) out += ": " + r.Output;
  return RowText(out);
}

std::string RowText(std::string_view text) {
  constexpr size_t kMax = 4096;
  if (text.size() <= kMax) return std::string(text);
  size_t cut = kMax;
  // Back to the start of a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

}  // namespace jobs
}  // namespace agent
