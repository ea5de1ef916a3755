// What the refresh of capability knowledge works with: the job queue (and through it the main
// lock with the knowledge map, the clock and the data directory), the maker's service and the
// diagnostics log. All three belong to the application state; the queue handle keeps that
// state alive. A plain value, copied into the refresh task; the parts it names are shared by
// every thread.
#pragma once

#include <memory>

#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/storage/diagnostics_log.hpp"
#include "korvel/server/wevra/service.hpp"

namespace korvel::server::knowledge_refresh {

struct RefreshParts {
  std::shared_ptr<jobs::JobQueue> jobs;
  const wevra::Service* service = nullptr;
  const storage::DiagnosticsLog* diagnostics = nullptr;
};

}  // namespace korvel::server::knowledge_refresh
