// GET /api/v1/jobs/{id}/events: one job followed as server-sent events. A "state" event
// carries the job's stored record whenever it differs from the last one sent, a "content"
// event each job event with its 1-based number as id, and "end" follows the last content
// event of a finished job; a job that leaves the table ends the stream without "end". A
// client resumes with `last-event-id`. The stream reads the job table only; it wakes when the
// job announces a change, and otherwise every 50 ms. Route handler; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/base/http/event_stream.hpp"
#include "korvel/server/jobs/queue.hpp"
#include "korvel/server/jobs/route_call.hpp"

namespace korvel::server::jobs {

inline constexpr std::chrono::milliseconds job_events_period{50};
base::Result<base::http::Response> jobEvents(const JobsCall& call);
// Where a stream resumes: the value of `last-event-id` (none when absent or not visible
// text) when it is a plain unsigned 64-bit decimal number (one leading '+' allowed), else 0.
std::uint64_t last_event_id(std::optional<std::string_view> value);
// The events of the job `id` after the content event numbered `sent`.
std::unique_ptr<base::http::EventSource> job_events(std::shared_ptr<JobQueue> queue, std::string id,
                                                    std::uint64_t sent);

}  // namespace korvel::server::jobs
