#pragma once
// What a job handler is given and what it answers.
//
// The consumer takes an element from "event_queue:<type>" into the agent's
// processing list, parses the envelope and calls the handler registered for
// the type. The handler re-reads the rows the job names (rows are the
// truth, the payload only says which rows), takes the locks it needs, does
// the work and writes the outcome into the rows with guarded updates
// (guarded.h). Its answer decides what becomes of the element:
//
//   ok                -> the rows are written: the element is removed from the
//                        processing list. A job that failed on the machine
//                        (a value refused, nginx -t refusing) has written
//                        "failed" into its rows and also answers ok.
//   error (any kind)  -> nothing was decided: PostgreSQL or Redis down, a
//                        lock or a program that could not be waited for. The
//                        element stays in the processing list and the job runs
//                        again after a pause; so does a job cut short by a
//                        crash. Handlers are therefore idempotent: running one
//                        twice must leave the same state as running it once.
//
// A job whose row is gone or deleted answers ok without doing anything.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/locks.h"
#include "agent/paths.h"
#include "agent/runner.h"
#include "core/error.h"
#include "events/event.h"

namespace db {
class Pool;
}

namespace agent {

struct JobContext {
  const events::Event& Job;   // the parsed envelope (payload values are hostile)
  db::Pool& Db;               // the server's database
  Runner& Run;                // the only way to start a program
  const Paths& Host;          // every host path, behind the test root prefix
  const Tools& Programs;      // absolute program paths
  Locks& Lock;                // per-resource locks
  const AgentConfig& Config;  // NodeID and the rest of agent.conf
};

class JobHandler {
 public:
  virtual ~JobHandler() = default;
  // The envelope "type" it handles ("site.config.requested").
  virtual std::string Type() const = 0;
  virtual boost::asio::awaitable<core::Status> Handle(JobContext& ctx) = 0;
};

}  // namespace agent
