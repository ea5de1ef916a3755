// The job runner: the one background task that runs admitted jobs, one after another, on the
// engine slot. Each pass tidies the table (old records, queue time-outs, result expiry),
// picks the next queued job unless maintenance or a storage operation holds the queue,
// writes `jobs.json`, then runs the job under its time limit while it watches for a cancel
// and the server's stop, or, with nothing to run, unloads an engine idle for too long and
// waits for a wake-up (at most 2 s).
//
// Lock order as everywhere: the engine slot before the main lock. The runner holds the main
// lock only for in-memory work and for the `jobs.json` write of a job's outcome, on the
// blocking pool; a pass takes the table under the lock and writes it after. A job may be
// picked while its admission is still writing it; the engine's answer is read on the
// executor of the request that submitted the job, when there is one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/state/app_state.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::jobs {

// A finished job is removed once its `created_at` is this old.
inline constexpr std::uint64_t record_retention_seconds = 86400;
// How often a running job's cancel flag is read.
inline constexpr std::chrono::milliseconds cancel_check_period{25};
// The longest wait between two passes while nothing runs.
inline constexpr std::chrono::seconds idle_wait{2};
// A larger request time-out is cut to this (30 years of 365 days).
inline constexpr std::uint64_t deadline_cap_seconds = 946080000;

// What a run works on, taken at the pick.
struct PickedJob {
  std::string id;
  std::string kind;
  targets::ExecutionTarget target;
  base::json::JsonValue request;
  // Picked before its admission's write had landed: should that write fail, admission takes
  // the job out of the table again and the run ends.
  bool awaiting_store = false;
  // Where the engine's answer is read (the job's submitter), or none for the runner's own.
  std::optional<boost::asio::any_io_executor> reader;
};

// The in-memory part of a pass, at Unix time `now`, on records whose lock the caller holds:
// retention, queue time-outs, result expiry and (unless a hold flag is set) the pick, which
// makes the job "loading" with `started_at` now.
std::optional<PickedJob> tidy_and_pick(core_state::CoreState& records, std::uint64_t now);

// Runs until the server's stop; then stops the engine, fails every active job with
// "SERVER_STOPPING", writes `jobs.json` once more and ends.
boost::asio::awaitable<void> job_runner_task(state::AppState state);

}  // namespace korvel::server::jobs
