// What a restart does to a stored job record: work that was under way cannot resume and
// fails, and no result survives in memory. Pure function on a plain value; any thread may
// call it. The caller (the start-up loader) owns the records and decides which are kept.
#pragma once

#include <cstdint>

#include "korvel/server/jobs/metadata.hpp"

namespace korvel::server::jobs {

// The record as the server holds it after a restart at `now` (Unix seconds): a queued,
// loading or running job becomes failed with "SERVER_RESTARTED" and `completed_at` now
// (`started_at` and `execution` kept); a completed job without `result_unavailable` gets
// "RESULT_LOST_AFTER_RESTART" there; failed and cancelled jobs are returned unchanged.
Metadata mark_job_after_restart(Metadata record, std::uint64_t now);

}  // namespace korvel::server::jobs
