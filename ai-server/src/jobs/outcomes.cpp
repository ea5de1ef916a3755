#include "korvel/server/jobs/outcomes.hpp"

#include <utility>

#include "korvel/base/clock.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/memory.hpp"

namespace korvel::server::jobs {
namespace {

void finish_quietly(Job& job, Outcome outcome, std::uint64_t now) {
  Metadata& record = job.metadata;
  record.completed_at = now;
  job.request.reset();
  job.target.reset();
  if (!outcome) {
    record.status =
        outcome.error().code == "REQUEST_CANCELLED" ? JobStatus::cancelled : JobStatus::failed;
    record.error = std::move(outcome.error().code);
    job.result.reset();
    std::vector<base::json::JsonValue>().swap(job.events);
    job.reserved_bytes = 0;
    return;
  }
  record.status = JobStatus::completed;
  std::uint64_t reserved = value_size(*outcome);
  for (const auto& event : job.events) {
    const std::uint64_t size = value_size(event);
    reserved = size > UINT64_MAX - reserved ? UINT64_MAX : reserved + size;
  }
  job.result = std::move(*outcome);
  job.reserved_bytes = reserved;
}

}  // namespace

void finish_job(Job& job, Outcome outcome, std::uint64_t now) {
  finish_quietly(job, std::move(outcome), now);
  announce_job_change(job);
}

void record_job_outcome(core_state::CoreState& records, std::string_view id, Outcome outcome,
                        std::uint64_t now) {
  Job* job = find_job(records.jobs, id);
  if (job == nullptr) return;
  finish_job(*job, std::move(outcome), now);
  if (job->metadata.status == JobStatus::completed &&
      memory_estimate(records.jobs, std::nullopt) > records.settings.max_memory_bytes) {
    finish_job(*job, base::fail("RESULT_MEMORY_LIMIT", 503), now);
  }
}

void expire_results(JobTable& jobs, std::uint64_t now, std::uint64_t retention) {
  for (Job& job : jobs) {
    const Metadata& record = job.metadata;
    if (is_active(record.status) || !record.completed_at || !job.result) continue;
    const std::uint64_t done = *record.completed_at;
    if ((now > done ? now - done : 0) < retention) continue;
    job.result.reset();
    std::vector<base::json::JsonValue>().swap(job.events);
    job.reserved_bytes = 0;
    job.metadata.result_unavailable = "RESULT_EXPIRED";
    announce_job_change(job);
  }
}

void cancel_job(Job& job, std::uint64_t now) {
  if (!is_active(job.metadata.status)) return;
  job.cancel_requested = true;
  if (job.metadata.status == JobStatus::queued) {
    finish_job(job, base::fail("REQUEST_CANCELLED", 409), now);
  } else {
    announce_job_change(job);  // the runner may be waiting on it
  }
}

base::Result<void> fail_queued_jobs_for_update(const state::AppState& state) {
  {
    auto records = state->records.lock();
    const std::uint64_t now = base::unix_now(state->clock);
    for (Job& job : records->jobs) {
      if (job.metadata.status == JobStatus::queued)
        finish_job(job, base::fail("SERVER_UPDATING", 503), now);
    }
    KORVEL_TRY(write_jobs(state.data_directory(), records->jobs));
  }
  state->job_signal.notify();
  return {};
}

}  // namespace korvel::server::jobs
