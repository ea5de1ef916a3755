/*
 * Moves jobs into their final states and drops results that are too old or too large. The
 * functions taking a TableAccess need the queue's lock held and number their changes, so that a
 * caller can release the lock and wait for the write with that number. The overloads without one
 * raise the job's revision and announce it, with no number to wait for.
 */
#include "korvel/server/jobs/outcomes.hpp"

#include <utility>

#include "korvel/base/clock.hpp"
#include "korvel/base/saturating.hpp"
#include "korvel/server/jobs/memory.hpp"

namespace korvel::server::jobs {
namespace {

void drop_result(Job& job) {
  job.result.reset();
  job.result_text.reset();
  // Swapping with an empty vector frees the storage at once; clear() would keep the capacity.
  std::vector<StoredEvent>().swap(job.events);
  job.reserved_bytes = 0;
}

// Fills in the final state without raising the revision or announcing; both finish_job overloads
// do that afterwards, once the job is consistent.
void finish_quietly(Job& job, Outcome outcome, std::uint64_t now) {
  Metadata& record = job.metadata;
  record.completed_at = now;
  job.request.reset();
  job.target.reset();
  job.shaping.reset();
  if (!outcome) {
    // The code is compared here before the line below moves it away.
    record.status =
        outcome.error().code == "REQUEST_CANCELLED" ? JobStatus::cancelled : JobStatus::failed;
    record.error = std::move(outcome.error().code);
    drop_result(job);
    return;
  }
  record.status = JobStatus::completed;
  // Measured before the outcome is moved out. The reservation made for the request is replaced by
  // the size of the result plus the stored events.
  std::uint64_t reserved = value_size(*outcome);
  for (const StoredEvent& event : job.events)
    reserved = base::saturating_add(reserved, event.size());
  job.result = std::move(*outcome);
  job.reserved_bytes = reserved;
}

}  // namespace

void finish_job(Job& job, Outcome outcome, std::uint64_t now) {
  finish_quietly(job, std::move(outcome), now);
  ++job.revision;
  announce_job_change(job);
}

std::uint64_t finish_job(const TableAccess& table, Job& job, Outcome outcome, std::uint64_t now) {
  finish_quietly(job, std::move(outcome), now);
  job.final_change = table.changed(job);
  return job.final_change;
}

std::optional<std::uint64_t> record_job_outcome(const TableAccess& table, std::string_view id,
                                                Outcome outcome, std::uint64_t now,
                                                std::uint64_t limit) {
  Job* job = find_job(table.jobs(), id);
  if (job == nullptr) return std::nullopt;
  std::uint64_t change = finish_job(table, *job, std::move(outcome), now);
  // The job is finished first so that the estimate counts its real result size. If the table is
  // then over the limit, finishing it again as failed drops the result, and the newer change
  // number is the one returned.
  if (job->metadata.status == JobStatus::completed &&
      memory_estimate(table.jobs(), std::nullopt) > limit)
    change = finish_job(table, *job, base::fail("RESULT_MEMORY_LIMIT", 503), now);
  return change;
}

void release_result(Job& job) {
  drop_result(job);
  job.metadata.result_unavailable = "RESULT_EXPIRED";
}

namespace {

template <class Changed>
bool expire(JobTable& jobs, std::uint64_t now, std::uint64_t retention, Changed changed) {
  bool any = false;
  for (Job& job : jobs) {
    const Metadata& record = job.metadata;
    if (is_active(record.status) || !record.completed_at || !job.result) continue;
    const std::uint64_t done = *record.completed_at;
    // A clock set back gives age 0 instead of wrapping. With retention 60 and done 100, the result
    // goes at 160.
    if ((now > done ? now - done : 0) < retention) continue;
    release_result(job);
    changed(job);
    any = true;
  }
  return any;
}

}  // namespace

bool expire_results(const TableAccess& table, std::uint64_t now, std::uint64_t retention) {
  return expire(table.jobs(), now, retention, [&](Job& job) { table.changed(job); });
}

bool expire_results(JobTable& jobs, std::uint64_t now, std::uint64_t retention) {
  return expire(jobs, now, retention, [](Job& job) {
    ++job.revision;
    announce_job_change(job);
  });
}

std::uint64_t cancel_job(const TableAccess& table, Job& job, std::uint64_t now) {
  // An ended job is left as it is, but the caller still gets a fresh number to wait for.
  if (!is_active(job.metadata.status)) return table.changed();
  job.cancel_requested = true;
  job.control.announce();  // the runner of a loading or running job waits on it
  if (job.metadata.status == JobStatus::queued)
    return finish_job(table, job, base::fail("REQUEST_CANCELLED", 409), now);
  // A loading or running job keeps its status here; the runner records the cancelled outcome when
  // its race ends.
  announce_job_change(job);
  return table.changed();
}

boost::asio::awaitable<base::Result<void>> fail_queued_jobs_for_update(JobQueue& queue) {
  std::uint64_t change = 0;
  {
    const auto held = queue.lock();
    const std::uint64_t now = base::unix_now(queue.clock());
    // Taken up front so that there is a write to wait for even when no job is queued.
    change = held.changed();
    for (Job& job : held.jobs()) {
      if (job.metadata.status == JobStatus::queued)
        change = finish_job(held, job, base::fail("SERVER_UPDATING", 503), now);
    }
  }
  const base::Result<void> written = co_await queue.stored(change);
  queue.runner_signal().notify();
  co_return written;
}

}  // namespace korvel::server::jobs
