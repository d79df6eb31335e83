/*
 * Keeps handlers in a map that owns them, keyed by the type each one reports.
 */
#include "agent/registry.h"

#include <algorithm>

namespace agent {

void Registry::Add(std::unique_ptr<JobHandler> h) {
  // Read before h is moved from, since the handler names its own key.
  std::string type = h->Type();
  handlers_[std::move(type)] = std::move(h);
}

JobHandler* Registry::Find(const std::string& type) const {
  auto it = handlers_.find(type);
  return it == handlers_.end() ? nullptr : it->second.get();
}

std::vector<std::string> Registry::Types() const {
  std::vector<std::string> out;
  out.reserve(handlers_.size());
  for (const auto& [type, h] : handlers_) out.push_back(type);
  return out;
}

void Registry::Retain(const std::vector<std::string>& types) {
  // Erasing destroys the handler, so pointers Find returned earlier for dropped types become
  // invalid.
  std::erase_if(handlers_, [&](const auto& kv) {
    return std::find(types.begin(), types.end(), kv.first) == types.end();
  });
}

}  // namespace agent
