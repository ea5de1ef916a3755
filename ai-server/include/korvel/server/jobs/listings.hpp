// The lists the job routes answer: the model list in the OpenAI API's format and the job
// listing. Each reads its input and builds a new list without changing it; no I/O. Callers
// hold the lock of the table they pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "korvel/base/json.hpp"
#include "korvel/server/catalog/records.hpp"
#include "korvel/server/jobs/job_table.hpp"

namespace korvel::server::jobs {

// The job listing shows at most this many jobs.
inline constexpr std::size_t job_listing_limit = 500;

// {"object": "list", "data": [...]}: one {id, object "model", created 0, owned_by "local"}
// per installed component of kind "model", in installed order.
base::json::JsonValue openai_models(std::span<const catalog::Offer> installed);

// The views of the newest jobs first (the table is in admission order), at most 500, all
// taken at the same `now`.
base::json::JsonValue job_listing(const JobTable& jobs, std::uint64_t now, std::uint64_t retention);

}  // namespace korvel::server::jobs
