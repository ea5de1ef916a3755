/*
 * Adjusts one stored record for a new server start: unfinished work becomes failed as of now,
 * while failed and cancelled records pass through unchanged.
 */
#include "korvel/server/jobs/restart.hpp"

#include <utility>

namespace korvel::server::jobs {

Metadata mark_job_after_restart(Metadata record, std::uint64_t now) {
  switch (record.status) {
    case JobStatus::queued:
    case JobStatus::loading:
    case JobStatus::running:
      record.status = JobStatus::failed;
      record.error = "SERVER_RESTARTED";
      record.completed_at = now;
      break;
    case JobStatus::completed:
      // A reason already recorded, such as RESULT_EXPIRED, is kept.
      if (!record.result_unavailable) record.result_unavailable = "RESULT_LOST_AFTER_RESTART";
      break;
    case JobStatus::failed:
    case JobStatus::cancelled:
      break;
  }
  return record;
}

}  // namespace korvel::server::jobs
