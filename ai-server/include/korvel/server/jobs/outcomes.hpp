// How jobs change and end: the final outcome of a job (a result or an error), the
// result-memory limit, the expiry and the early release of results, a cancel, and the failing
// of queued jobs before an update. Each change is made through the table access of a holder
// of the main lock and numbered there (queue.hpp): the caller waits for `stored` of the
// number it gets when it must answer only once the change is on disk. No I/O; times are Unix
// seconds given by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/base/error.hpp"
#include "korvel/base/json.hpp"
#include "korvel/server/jobs/queue.hpp"

namespace korvel::server::jobs {

// A job's result, or the error it failed with.
using Outcome = base::Result<base::json::JsonValue>;

// Records the outcome: `completed_at` becomes `now`, request and target are dropped. An
// error makes the job cancelled ("REQUEST_CANCELLED") or failed (any other code), keeps the
// code (not the status) in `error` and drops result, events and reservation; a result makes
// it completed, is kept with the events, and both are reserved. `started_at` is not touched.
std::uint64_t finish_job(const TableAccess& table, Job& job, Outcome outcome, std::uint64_t now);
// The same for a job outside a table's numbering: its record is made stale for the next write
// and its followers told, but no change is numbered.
void finish_job(Job& job, Outcome outcome, std::uint64_t now);
// Finishes the job `id` (an unknown id drops the outcome: none); then, when the memory
// estimate is above `limit` and that job completed, fails it with "RESULT_MEMORY_LIMIT".
std::optional<std::uint64_t> record_job_outcome(const TableAccess& table, std::string_view id,
                                                Outcome outcome, std::uint64_t now,
                                                std::uint64_t limit);
// Drops the results of finished jobs completed `retention` seconds or more before `now`
// ("RESULT_EXPIRED"; the status stays). Jobs without a result are not touched. Whether any
// job changed.
bool expire_results(const TableAccess& table, std::uint64_t now, std::uint64_t retention);
// The same over a table outside a queue's numbering (as `finish_job` above).
bool expire_results(JobTable& jobs, std::uint64_t now, std::uint64_t retention);
// Drops a finished job's result before its time, as its expiry would ("RESULT_EXPIRED"),
// to make room in the memory estimate. The caller numbers the change.
void release_result(Job& job);
// Asks an active job to stop: sets `cancel_requested`; a queued job is finished at once with
// "REQUEST_CANCELLED" (it becomes cancelled), a loading or running one is left to the job
// runner, which learns of it through the flag and the job's change signal. A finished job is
// not changed.
std::uint64_t cancel_job(const TableAccess& table, Job& job, std::uint64_t now);
// Fails every queued job with "SERVER_UPDATING", waits for the table's write and wakes the job
// runner. Loading and running jobs go on. On a failed write the storage error is returned and
// the jobs stay failed in memory. Never call it with the main lock held.
boost::asio::awaitable<base::Result<void>> fail_queued_jobs_for_update(JobQueue& queue);

}  // namespace korvel::server::jobs
