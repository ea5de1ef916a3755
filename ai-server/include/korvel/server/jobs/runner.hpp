// The job runner: the one background task that runs admitted jobs, one after another, on the
// engine slot. Each pass tidies the table (old records, queue time-outs, result expiry),
// picks the next queued job unless maintenance or a storage operation holds the queue, waits
// for the write of what the tidying changed, then runs the job under its time limit while it
// watches for a cancel, the withdrawal of its admission and the server's stop, or, with
// nothing to run, unloads an engine idle for too long and waits for a wake-up (at most 2 s).
//
// A run is the engine exchange (engine/exchange.hpp) with the runner's own sink: the job
// becomes running with its execution facts once the engine is loaded (written while the
// engine answers), each piece of a streamed answer is stored in the job as one batch of
// events (converted by the job's reply shaping, when it has one) and its followers woken once,
// and the job's result is made from the answer at its end. The engine's answer is read on
// the executor of the request that submitted the job, when there is one.
//
// Lock order as everywhere: the engine slot before the main lock. The runner holds the main
// lock only for in-memory work; every write of `jobs.json` goes through the job queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "korvel/base/json.hpp"
#include "korvel/server/engine/engine_slot.hpp"
#include "korvel/server/engine/engines.hpp"
#include "korvel/server/jobs/outcomes.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/targets/execution_target.hpp"

namespace korvel::server::jobs {

// A finished job is removed once its `created_at` is this old.
inline constexpr std::uint64_t record_retention_seconds = 86400;
// The longest wait between two passes while nothing runs.
inline constexpr std::chrono::seconds idle_wait{2};
// A larger request time-out is cut to this (30 years of 365 days).
inline constexpr std::uint64_t deadline_cap_seconds = 946080000;

// What a run works on, taken at the pick.
struct PickedJob {
  std::string id;
  JobKind kind = JobKind::inference;
  std::uint64_t created_at = 0;
  targets::ExecutionTarget target;
  base::json::JsonValue request;
  targets::Interface interface;
  std::shared_ptr<const ReplyShaping> shaping;
  // Picked before its admission's write had landed: should that write fail, admission takes
  // the job out of the table again and the run ends.
  bool awaiting_store = false;
  // Where the engine's answer is read (the job's submitter), or none for the runner's own.
  std::optional<boost::asio::any_io_executor> reader;
};

// What the in-memory part of a pass did.
struct Pass {
  std::optional<PickedJob> picked;
  // The last change the tidying made besides the pick (which is written with the job's next
  // change), none when it changed nothing else.
  std::optional<std::uint64_t> tidied;
};

// The in-memory part of a pass at Unix time `now`, by a holder of the main lock: retention,
// queue time-outs, result expiry and (unless a hold flag is set) the pick, which makes the
// job "loading" with `started_at` now.
Pass tidy_and_pick(const TableAccess& table, const core_state::CoreState& records,
                   std::uint64_t now);

// The engine part of one job's run, on the held slot: the exchange with the runner's sink, the
// result made from the answer. The job's record is changed only through the sink (running,
// events); its outcome is the caller's to record.
boost::asio::awaitable<Outcome> run_on_engine(std::shared_ptr<JobQueue> queue,
                                              engine::Engines& engines, engine::EngineSlot& slot,
                                              const PickedJob& job);

// Runs until the server's stop; then stops the engine, fails every active job with
// "SERVER_STOPPING", writes `jobs.json` once more and ends.
boost::asio::awaitable<void> job_runner_task(std::shared_ptr<JobQueue> queue,
                                             std::shared_ptr<engine::Engines> engines);

}  // namespace korvel::server::jobs
