// What the Responses API works with (`ResponsesApi`): the core record (its targets), the job
// queue, the reasoning key and the clock, the user file store, and the registry of open
// response transports by job id. Built once by the application state; shared by the routes,
// the adapters admission calls and every open transport. The members are behind their own
// locks (the registry behind its plain mutex, taken before the main lock, never after); any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "korvel/base/clock.hpp"
#include "korvel/base/guarded.hpp"
#include "korvel/server/core_state/core_state.hpp"
#include "korvel/server/files/store.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/responses/reasoning_state.hpp"

namespace korvel::server::responses {

struct ResponsesApi {
  ResponsesApi(core_state::CoreLock& core_ref, jobs::JobQueue& queue, const ReasoningKey& key_ref,
               const base::Clock& clock_ref, const std::shared_ptr<files::FileStore>& store)
      : core(core_ref), jobs(queue), key(key_ref), clock(clock_ref), files(store) {}
  ResponsesApi(const ResponsesApi&) = delete;
  ResponsesApi& operator=(const ResponsesApi&) = delete;

  core_state::CoreLock& core;
  jobs::JobQueue& jobs;
  const ReasoningKey& key;
  const base::Clock& clock;
  const std::shared_ptr<files::FileStore>& files;  // the state's store, set before any request
  // Open response transports: job id to how many are open on it (entries of at least 1).
  base::Guarded<std::map<std::string, std::uint64_t, std::less<>>> transports;
};

}  // namespace korvel::server::responses
