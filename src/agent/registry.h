#pragma once
// The job handlers by type. The consumer runs one task per registered type;
// types without a handler are not consumed at all (their lists stay for a
// later agent that knows them).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent/job.h"

namespace agent {

class Registry {
 public:
  // A second handler for the same type replaces the first.
  void Add(std::unique_ptr<JobHandler> h);
  JobHandler* Find(const std::string& type) const;
  std::vector<std::string> Types() const;  // sorted
  // Drops every handler whose type is not listed.
  void Retain(const std::vector<std::string>& types);

 private:
  std::map<std::string, std::unique_ptr<JobHandler>> handlers_;
};

// Adds every handler the agent ships (src/agent/jobs/).
void RegisterJobHandlers(Registry& r);

}  // namespace agent
