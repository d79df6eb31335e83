// quelmarin-agent: reads /etc/quelmarin/agent.conf and carries out the jobs
// the server queues, reporting the node's metrics to it.

#include "agent/registry.h"

int main() {
  agent::Registry registry;
  agent::RegisterJobHandlers(registry);
  return 0;
}
