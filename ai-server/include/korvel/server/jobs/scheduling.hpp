// The pick order of the queue: which queued job the runner starts next. Interactive work
// goes first; after four interactive picks in a row a queued background job gets a turn; a
// job that has waited 30 seconds pulls its own class forward; within a class the owners
// take turns, each owner's jobs in admission order. The caller holds the main lock, which
// guards both the table and the scheduler state. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "korvel/server/jobs/job_table.hpp"

namespace korvel::server::jobs {

inline constexpr std::uint32_t interactive_picks_before_background = 4;
inline constexpr std::uint64_t aging_seconds = 30;

// The index of the job to start next, or none; `now` is Unix seconds. Updates the owner ring
// and the interactive streak.
std::optional<std::size_t> select_next_job(SchedulerState& scheduler, const JobTable& jobs,
                                           std::uint64_t now);

}  // namespace korvel::server::jobs
