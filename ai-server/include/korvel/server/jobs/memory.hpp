// The memory accounting of the job table: what a JSON value, a new job and the whole table
// are counted for against `max_memory_bytes`. Every sum saturates at the largest unsigned
// 64-bit value. The counts follow lengths, not the capacities a library happens to reserve,
// so the same table always gives the same figure. Pure functions; the table ones expect the
// caller to hold the main lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "korvel/base/json.hpp"
#include "korvel/server/jobs/job_table.hpp"

namespace korvel::server::jobs {

// 72 bytes per value, plus the bytes of a text; for an object, per member the bytes of its
// key and 64 more.
std::uint64_t value_size(const base::json::JsonValue& value);

// The request's size plus the size of the target's JSON form.
std::uint64_t job_reservation(const base::json::JsonValue& request,
                              const targets::ExecutionTarget& target);

// What a job's record is counted for, besides its reservation.
inline constexpr std::uint64_t job_record_bytes = 4096;

// Every job's reservation and the new one, 4096 bytes per job (the new one counted), 24 MiB,
// and four times the largest reservation among the active jobs and the new one. The jobs at
// `leaving` (indexes into `jobs`, finished jobs about to be dropped) are left out.
std::uint64_t memory_estimate(const JobTable& jobs, std::optional<std::uint64_t> new_reservation,
                              std::span<const std::size_t> leaving = {});
// The same for the active jobs and the new one alone: the estimate once every finished job's
// kept result and record have made room.
std::uint64_t active_memory_estimate(const JobTable& jobs,
                                     std::optional<std::uint64_t> new_reservation,
                                     std::span<const std::size_t> leaving = {});

}  // namespace korvel::server::jobs
