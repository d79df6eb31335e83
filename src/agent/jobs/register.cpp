#include "agent/registry.h"

namespace agent {

// The handlers of src/agent/jobs/ are added here as they arrive.
void RegisterJobHandlers(Registry& r) { (void)r; }

}  // namespace agent
