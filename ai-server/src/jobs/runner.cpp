#include "korvel/server/jobs/runner.hpp"

#include <algorithm>
#include <array>
#include <iostream>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "korvel/base/blocking.hpp"
#include "korvel/server/engine/engine_protocol.hpp"
#include "korvel/server/engine/processes.hpp"
#include "korvel/server/jobs/jobs_file.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/scheduling.hpp"

namespace korvel::server::jobs {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

std::uint64_t age(std::uint64_t now, std::uint64_t created_at) {
  return now > created_at ? now - created_at : 0;
}

// A failed write of the table stops the server: jobs would otherwise run that a restart
// cannot account for.
void persist_or_stop(const state::AppState& state, const base::Result<void>& written) {
  if (written) return;
  std::cerr << "JOB_PERSIST_FAILED\n" << std::flush;
  state->shutdown.cancel();
}

void log_event(const state::AppState& state, std::string_view event,
               std::optional<std::string> model = std::nullopt,
               std::optional<std::string> engine = std::nullopt,
               std::optional<std::string> code = std::nullopt) {
  storage::write_diagnostic_log(state->diagnostics, event, model, engine, code);
}

// What a pass may change of the table, counted: equal counts before and after a pass (the
// pick aside) mean the pick was its only change.
struct TableCounts {
  std::size_t jobs = 0;
  std::array<std::size_t, 6> statuses{};
  std::size_t results = 0;
  std::size_t unavailable = 0;

  friend bool operator==(const TableCounts&, const TableCounts&) = default;
};

TableCounts count_table(const JobTable& jobs) {
  TableCounts counts;
  counts.jobs = jobs.size();
  for (const Job& job : jobs) {
    const auto status = static_cast<std::size_t>(job.metadata.status);
    if (status < counts.statuses.size()) ++counts.statuses[status];
    if (job.result) ++counts.results;
    if (job.metadata.result_unavailable) ++counts.unavailable;
  }
  return counts;
}

// What one pass did: the job it picked, and whether it changed more than that pick.
struct PassOutcome {
  std::optional<PickedJob> picked;
  bool changed = false;
};

// One pass's locked section: tidy and pick, in memory. A pick that changed nothing else is not
// written on its own: the job's next change (running, or its outcome when it ends before)
// writes the table with it, so the pick costs the run no disk sync of its own, and a start
// after a crash marks the job "SERVER_RESTARTED" either way.
PassOutcome tidy_pass(const state::AppState& state) {
  auto records = state->records.lock();
  TableCounts expected = count_table(records->jobs);
  PassOutcome outcome;
  outcome.picked = tidy_and_pick(*records, base::unix_now(state->clock));
  if (outcome.picked) {
    --expected.statuses[static_cast<std::size_t>(JobStatus::queued)];
    ++expected.statuses[static_cast<std::size_t>(JobStatus::loading)];
  }
  outcome.changed = !outcome.picked || count_table(records->jobs) != expected;
  return outcome;
}

// A pass: tidy and pick on the runner's own thread (no I/O), then, unless the pick was the
// only change, the table's write on the blocking pool.
asio::awaitable<std::optional<PickedJob>> pass(const state::AppState& state) {
  PassOutcome outcome = tidy_pass(state);
  if (outcome.changed) {
    co_await base::run_blocking(base::blocking_pool(),
                                [&] { persist_or_stop(state, write_current_jobs(state)); });
  }
  co_return std::move(outcome.picked);
}

// Ends once the job's cancel flag is set, reading it every 25 ms. A job gone from the table
// keeps the run going: its outcome is dropped when it is recorded.
asio::awaitable<void> cancel_requested(const state::AppState& state, const std::string& id) {
  for (;;) {
    co_await state->clock.sleep_for(cancel_check_period);
    auto records = state->records.lock();
    if (const Job* job = find_job(records->jobs, id); job != nullptr && job->cancel_requested)
      co_return;
  }
}

// Ends once a job picked while its admission was still writing it to disk has been taken out
// of the table again, the write having failed; a job that is stored never ends it.
asio::awaitable<void> withdrawn(const state::AppState& state, const PickedJob& job) {
  for (bool pending = job.awaiting_store; pending;) {
    base::ChangeSignal changes;
    std::uint64_t seen = 0;
    {
      auto records = state->records.lock();
      Job* found = find_job(records->jobs, job.id);
      if (found == nullptr) co_return;
      pending = found->awaiting_store;
      changes = found->changes;
      seen = changes.version();
    }
    if (pending) co_await changes.wait_past(seen);
  }
  co_await state->clock.sleep_until(Steady::time_point::max());
}

// The job's outcome: the engine's, or the stop, the deadline, a cancel or the withdrawal of its
// admission that came first. Losing the race drops the engine call where it stands.
asio::awaitable<Outcome> race(engine::EngineSlot& slot, const state::AppState& state,
                              const PickedJob& job, Steady::time_point deadline) {
  const auto stop = state->shutdown.token();
  auto won = co_await (engine::engine_chat_request(slot, state, job.id, job.kind, job.target,
                                                   job.request, job.reader) ||
                       stop.wait() || state->clock.sleep_until(deadline) ||
                       cancel_requested(state, job.id) || withdrawn(state, job));
  switch (won.index()) {
    case 0:
      co_return std::move(std::get<0>(won));
    case 1:
      co_return base::fail("SERVER_STOPPING", 503);
    case 2:
      co_return base::fail("REQUEST_TIMEOUT", 503);
    case 3:
      co_return base::fail("REQUEST_CANCELLED", 409);
    default:
      // Its admission answered the failed write; the outcome has no job to land in.
      co_return base::fail("STORAGE_UNAVAILABLE", 500);
  }
}

asio::awaitable<void> run_job(const state::AppState& state, PickedJob job) {
  auto& pool = base::blocking_pool();
  std::uint64_t timeout = 0;
  {
    auto records = state->records.lock();
    timeout = std::min(records->settings.request_timeout_seconds, deadline_cap_seconds);
  }
  auto slot = co_await state->engine.lock();
  // Waiting for the slot does not count; starting the engine does.
  const auto deadline = state->clock.monotonic_now() + std::chrono::seconds(timeout);
  Outcome outcome = co_await race(*slot, state, job, deadline);

  std::optional<std::string> code;
  if (!outcome) code = outcome.error().code;
  co_await base::run_blocking(pool, [&] {
    log_event(state, "request_finished", job.target.model.id, job.target.engine.id, code);
  });
  if (!outcome) {
    // The next job gets a fresh engine, whatever went wrong with this one.
    if (auto stopped = co_await engine::stop_engine(*slot, state); !stopped)
      state->shutdown.cancel();
  }
  co_await base::run_blocking(pool, [&] {
    auto records = state->records.lock();
    record_job_outcome(*records, job.id, std::move(outcome), base::unix_now(state->clock));
    persist_or_stop(state, write_jobs(state.data_directory(), records->jobs));
  });
}

// Unloads an engine unused for `idle_timeout_seconds`, unless that is 0 or a job is under way.
asio::awaitable<void> unload_when_idle(const state::AppState& state) {
  bool busy = false;
  std::uint64_t idle_limit = 0;
  {
    auto records = state->records.lock();
    idle_limit = records->settings.idle_timeout_seconds;
    busy = engine_busy(records->jobs);
  }
  auto slot = co_await state->engine.lock();
  if (idle_limit == 0 || busy || !slot->last_use) co_return;
  const auto now = state->clock.monotonic_now();
  const auto idle = now > *slot->last_use
                        ? std::chrono::duration_cast<std::chrono::seconds>(now - *slot->last_use)
                        : std::chrono::seconds(0);
  if (static_cast<std::uint64_t>(idle.count()) < idle_limit) co_return;
  co_await base::run_blocking(base::blocking_pool(),
                              [&] { log_event(state, "engine_idle_unload"); });
  // A failed unload is tried again at the next idle pass.
  co_await engine::stop_engine(*slot, state);
}

asio::awaitable<void> shut_down(const state::AppState& state) {
  {
    auto slot = co_await state->engine.lock();
    co_await engine::stop_engine(*slot, state);
  }
  co_await base::run_blocking(base::blocking_pool(), [&] {
    auto records = state->records.lock();
    const std::uint64_t now = base::unix_now(state->clock);
    for (Job& job : records->jobs) {
      if (is_active(job.metadata.status)) finish_job(job, base::fail("SERVER_STOPPING", 503), now);
    }
    // Nothing more can be done about a failed write on the way out.
    (void)write_jobs(state.data_directory(), records->jobs);
  });
}

}  // namespace

std::optional<PickedJob> tidy_and_pick(core_state::CoreState& records, std::uint64_t now) {
  JobTable& jobs = records.jobs;
  std::erase_if(jobs, [&](const Job& job) {
    return !is_active(job.metadata.status) &&
           age(now, job.metadata.created_at) >= record_retention_seconds;
  });
  for (Job& job : jobs) {
    if (job.metadata.status == JobStatus::queued &&
        age(now, job.metadata.created_at) >= records.settings.queue_timeout_seconds)
      finish_job(job, base::fail("QUEUE_TIMEOUT", 503), now);
  }
  expire_results(jobs, now, records.settings.result_retention_seconds);
  if (records.maintenance || records.storage_busy) return std::nullopt;
  const auto index = select_next_job(records.scheduler, jobs, now);
  if (!index) return std::nullopt;
  Job& job = jobs[*index];
  // Admission gives every queued job a target and a request; only a record read back from
  // the file lacks them, and such work did not survive the restart.
  if (!job.target || !job.request) {
    finish_job(job, base::fail("SERVER_RESTARTED", 503), now);
    return std::nullopt;
  }
  job.metadata.status = JobStatus::loading;
  job.metadata.started_at = now;
  announce_job_change(job);
  return PickedJob{job.metadata.id, job.metadata.kind,  *job.target,
                   *job.request,    job.awaiting_store, job.submitter};
}

asio::awaitable<void> job_runner_task(state::AppState state) {
  const auto stop = state->shutdown.token();
  for (;;) {
    if (stop.is_cancelled()) break;
    auto picked = co_await pass(state);
    if (picked) {
      co_await run_job(state, std::move(*picked));
      continue;
    }
    co_await unload_when_idle(state);
    const auto woke =
        co_await (state->job_signal.wait() || state->clock.sleep_for(idle_wait) || stop.wait());
    if (woke.index() == 2) break;
  }
  co_await shut_down(state);
}

}  // namespace korvel::server::jobs
