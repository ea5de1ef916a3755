// How jobs end and what of them is kept: the final outcome of a job (a result or an error),
// the result-memory limit, the expiry of results, and the failing of queued jobs before an
// update. All but `fail_queued_jobs_for_update` expect the caller to hold the main lock and
// do no I/O; times are Unix seconds given by the caller.
#pragma once

#include <cstdint>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/job_table.hpp"
#include "korvel/server/state/app_state.hpp"

namespace korvel::server::jobs {

// A job's result, or the error it failed with.
using Outcome = base::Result<base::json::JsonValue>;

// Records the outcome: `completed_at` becomes `now`, request and target are dropped. An
// error makes the job cancelled ("REQUEST_CANCELLED") or failed (any other code), keeps the
// code (not the status) in `error` and drops result, events and reservation; a result makes
// it completed, is kept with the events, and both are reserved. `started_at` is not touched.
// The job's followers are told.
void finish_job(Job& job, Outcome outcome, std::uint64_t now);

// Finishes the job `id` (an unknown id drops the outcome); then, when the memory estimate is
// above `max_memory_bytes` and that job completed, fails it with "RESULT_MEMORY_LIMIT".
void record_job_outcome(core_state::CoreState& records, std::string_view id, Outcome outcome,
                        std::uint64_t now);

// Drops the results of finished jobs completed `retention` seconds or more before `now`
// ("RESULT_EXPIRED"; the status stays). Jobs without a result are not touched.
void expire_results(JobTable& jobs, std::uint64_t now, std::uint64_t retention);

// Asks an active job to stop: sets `cancel_requested`; a queued job is finished at once with
// "REQUEST_CANCELLED" (it becomes cancelled), a loading or running one is left to the job
// runner, which learns of it through the flag and the job's change signal. A finished job is
// not changed.
void cancel_job(Job& job, std::uint64_t now);

// Takes the main lock, fails every queued job with "SERVER_UPDATING", writes `jobs.json` and
// wakes the job runner. Loading and running jobs go on. On a failed write the storage error
// is returned and the jobs stay failed in memory (the next write stores them). Blocks on the
// disk: call it from the blocking pool, never with the main lock held.
base::Result<void> fail_queued_jobs_for_update(const state::AppState& state);

}  // namespace korvel::server::jobs
